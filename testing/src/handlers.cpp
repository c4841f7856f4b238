/*
 * Builds the handlers that turn a received request into a Script of steps to play back. The fixed
 * handler repeats one reply, the in-turn handler walks through a shared list, and the JSON-RPC
 * handler parses the body, asks a callback for an answer and wraps it in a 200 reply. Such an
 * answer holds a result value, an error or a raw Script, and which one it holds decides how the
 * reply is built.
 */
#include <kelo_testing/fake_peer.hpp>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace kelo_testing {

Handler always(int status, std::string body) {
  return [status, body = std::move(body)](const HttpRequest&) {
    return Script::respond(status, body);
  };
}

Handler in_turn(std::vector<Script> scripts) {
  auto shared = std::make_shared<const std::vector<Script>>(std::move(scripts));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  // Copies of this handler share the list and the counter, so they advance through one sequence
  // together.
  return [shared, next](const HttpRequest&) {
    if (shared->empty())
      return Script{};
    // The index stops at the last script: with two scripts, calls pick 0, 1, 1 and so on. The
    // empty check above keeps size() - 1 from wrapping.
    const auto n = std::min(next->fetch_add(1), shared->size() - 1);
    return (*shared)[n];
  };
}

RpcAnswer RpcAnswer::result(boost::json::value value) {
  return {std::move(value)};
}

RpcAnswer RpcAnswer::error(std::int64_t code, std::string message,
                           std::optional<boost::json::value> data) {
  return {Error{code, std::move(message), std::move(data)}};
}

RpcAnswer RpcAnswer::script(Script script) {
  return {std::move(script)};
}

Handler json_rpc(std::function<RpcAnswer(const RpcCall&)> answer) {
  return [answer = std::move(answer)](const HttpRequest& request) {
    boost::json::object reply;
    reply["jsonrpc"] = "2.0";
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(request.body, ec);
    const auto* object = parsed.if_object();
    const auto* method = object ? object->if_contains("method") : nullptr;
    // Valid JSON that is no object, or has no string method, gets the same parse error and null id
    // as broken JSON.
    if (ec || !method || !method->is_string()) {
      reply["error"] = {{"code", -32700}, {"message", "Parse error"}};
      reply["id"] = nullptr;
    } else {
      RpcCall call{std::string(method->get_string()), nullptr, nullptr};
      if (const auto* params = object->if_contains("params"))
        call.params = *params;
      if (const auto* id = object->if_contains("id"))
        call.id = *id;
      auto outcome = answer(call);
      // A script replaces the whole HTTP reply, so nothing put into the JSON object so far is
      // sent.
      if (auto* script = std::get_if<Script>(&outcome.answer))
        return std::move(*script);
      if (auto* result = std::get_if<boost::json::value>(&outcome.answer)) {
        reply["result"] = std::move(*result);
      } else {
        auto& error = std::get<RpcAnswer::Error>(outcome.answer);
        boost::json::object body{{"code", error.code}, {"message", error.message}};
        if (error.data)
          body["data"] = *error.data;
        reply["error"] = std::move(body);
      }
      // Added last so that the members serialize as jsonrpc, result or error, id; without an id in
      // the request it is null.
      reply["id"] = std::move(call.id);
    }
    return Script::respond(200, boost::json::serialize(reply),
                           "content-type: application/json\r\n");
  };
}

}  // namespace kelo_testing
