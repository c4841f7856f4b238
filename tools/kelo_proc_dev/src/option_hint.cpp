#include <kelo_proc_dev/option_hint.hpp>

#include <algorithm>
#include <cstddef>

namespace kelo_proc_dev {
namespace {

std::string_view without_dashes(std::string_view option) {
  return option.substr(std::min(option.find_first_not_of('-'), option.size()));
}

// Edits that turn one into the other, a swap of two neighbours counting as
// one (the slip that "--stauts" is).
std::size_t slips(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> closest_option(std::string_view typed,
                                          const std::vector<std::string>& known) {
  const std::string_view word = without_dashes(typed.substr(0, typed.find('=')));
  if (word.empty())
    return std::nullopt;
  std::vector<const std::string*> begun;
  for (const std::string& option : known) {
    if (without_dashes(option).starts_with(word))
      begun.push_back(&option);
  }
  if (begun.size() == 1)
    return *begun.front();
  // A slip per three letters at most, so that a short word is not taken for
  // whatever option is as short.
  const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
  const std::string* best = nullptr;
  std::size_t best_slips = allowed + 1;
  for (const std::string& option : known) {
    const std::size_t n = slips(word, without_dashes(option));
    if (n < best_slips && n < word.size()) {
      best = &option;
      best_slips = n;
    }
  }
  if (best == nullptr)
    return std::nullopt;
  return *best;
}

}  // namespace kelo_proc_dev
