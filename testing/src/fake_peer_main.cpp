// fake_peer: the scriptable peer as a program, for manual tries and
// benchmarks. It answers JSON-RPC methods with fixed results or errors, or
// every request with one fixed HTTP reply, until SIGINT or SIGTERM. Several
// answers given for one method are used in turn, the last one for good.
#include <kelo_testing/fake_peer.hpp>

#include <boost/json/parse.hpp>

#include <CLI/CLI.hpp>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// "METHOD=VALUE" split at the first '='.
std::pair<std::string, std::string> split_assignment(const std::string& text) {
  const auto at = text.find('=');
  if (at == std::string::npos)
    throw CLI::ValidationError(text, "expected METHOD=VALUE");
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Scriptable HTTP/1.1 peer on a Unix-domain socket"};
  std::string socket_path;
  std::vector<std::string> results;
  std::vector<std::string> errors;
  int status = 0;
  std::string body;
  app.add_option("--socket", socket_path, "Socket path to listen on")->required();
  app.add_option("--result", results,
                 "METHOD=JSON: answer METHOD with this result (repeated: in turn)");
  app.add_option("--error", errors, "METHOD=CODE:MESSAGE: answer METHOD with this error");
  app.add_option("--status", status, "Answer every request with this status and --body instead");
  app.add_option("--body", body, "Body of the --status reply");
  CLI11_PARSE(app, argc, argv);

  kelo_testing::Handler handler;
  try {
    if (status != 0) {
      handler = kelo_testing::always(status, body);
    } else {
      // Per method: its answers, and how many calls it has had.
      struct Turns {
        std::vector<kelo_testing::RpcAnswer> answers;
        std::size_t calls = 0;
      };
      auto methods = std::make_shared<std::map<std::string, Turns>>();
      auto lock = std::make_shared<std::mutex>();
      for (const auto& text : results) {
        auto [method, json] = split_assignment(text);
        (*methods)[method].answers.push_back(
            kelo_testing::RpcAnswer::result(boost::json::parse(json)));
      }
      for (const auto& text : errors) {
        auto [method, error] = split_assignment(text);
        const auto colon = error.find(':');
        (*methods)[method].answers.push_back(kelo_testing::RpcAnswer::error(
            std::stoll(error.substr(0, colon)),
            colon == std::string::npos ? "" : error.substr(colon + 1)));
      }
      handler = kelo_testing::json_rpc([methods, lock](const kelo_testing::RpcCall& call) {
        const std::scoped_lock guard(*lock);
        const auto found = methods->find(call.method);
        if (found == methods->end())
          return kelo_testing::RpcAnswer::error(-32601, "Method not found");
        Turns& turns = found->second;
        const std::size_t turn = std::min(turns.calls++, turns.answers.size() - 1);
        return turns.answers[turn];
      });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_peer: %s\n", e.what());
    return 2;
  }

  // Blocked before any thread starts, so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    kelo_testing::FakePeer peer(socket_path, handler, {.on_accept = {}, .keep_records = false});
    std::printf("fake_peer listening on %s\n", socket_path.c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_peer: %s\n", e.what());
    return 1;
  }
  return 0;
}
