// The manager's methods: the stored definitions of actions and services and
// the five calls of the product's client (action.set, service.set,
// service.restart, service.status, service.stop), with service.list for its
// own status query, on top of the supervisor that runs the processes. Params are read with the
// client library's own records and reader, so both ends agree on every member.
//
// Actions are stored by name; services by context and name. A call that
// names a service without a context finds it in whichever context holds
// that name, and is refused when several do.
//
// With a state file, every call that changes what is stored writes that
// change first (one line of the state's journal), and only once it is
// durable changes memory in place and acts on it: a write that fails fails
// the call and leaves everything as it was. What may be stored is bounded
// (limits.hpp); a definition beyond a bound is refused with -32602.
// A stop is the exception: it is never refused for want of disk (a full or
// read-only directory is when people most want things stopped), so its
// wanted state is kept in memory, logged as not stored, and written before
// the next call's change, once a write succeeds again.
//
// Once the shutdown has begun, every call is refused with
// rpc_code::manager_stopping; after a state file that cannot be used, with
// rpc_code::state_unusable, so that every client sees why.
#pragma once

#include <kelo_proc_dev/launch_plan.hpp>
#include <kelo_proc_dev/process_control.hpp>
#include <kelo_proc_dev/rpc.hpp>
#include <kelo_proc_dev/service_list.hpp>
#include <kelo_proc_dev/state_file.hpp>
#include <kelo_proc_dev/supervisor.hpp>
#include <kelo_proc_sdk/records.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace kelo_proc_dev {

class Manager final : public RpcMethods {
 public:
  // Without a state file nothing is kept beyond this object.
  explicit Manager(Supervisor& supervisor, StateFile* state_file = nullptr)
      : supervisor_(supervisor), state_file_(state_file) {}

  [[nodiscard]] MethodResult call(std::string_view method,
                                  const boost::json::value& params) override;

  // Takes a loaded state into an empty manager, checking it as the calls
  // that stored it would have; the reason names the entry at fault.
  [[nodiscard]] boost::system::result<void, std::string> restore(StoredState state);
  // Restarts every service whose wanted state is started, as
  // service.restart would; stopped ones report "exited". Failures are
  // logged. Returns how many services it restarted.
  std::size_t resume();
  // Every stored service with its state and running pids, as service.list
  // returns them.
  [[nodiscard]] ServiceListOutput list() const;
  // From now on every call is refused, saying the manager is stopping and
  // why ("received SIGTERM"). A last attempt stores a stop's wanted state
  // that is still only in memory, and the log names each one it could not.
  void begin_shutdown(std::string reason);
  // Writes the state when a stop's wanted state is only in memory.
  void store_pending();
  // From now on every call is refused with `reason` (which names the state
  // file and the fault), and nothing is written: the files stay as they
  // are for their owner to repair.
  void refuse_all(std::string reason);
  // The reason given to refuse_all, if it was called.
  [[nodiscard]] const std::optional<std::string>& refusal() const { return unusable_; }

 private:
  struct StoredAction {
    kelo_proc_sdk::ActionSpec spec;
    LaunchPlan plan;
    std::size_t stored_bytes = 0;  // its definition's line in the journal
  };
  struct ServiceEntry {
    kelo_proc_sdk::ServiceDefinition definition;
    std::optional<std::string> wanted;  // wanted_started, wanted_stopped or none
    std::size_t stored_bytes = 0;
  };
  using Actions = std::map<std::string, StoredAction>;
  using Services = std::map<ServiceKey, ServiceEntry>;

  [[nodiscard]] MethodResult action_set(const boost::json::value& params);
  [[nodiscard]] MethodResult service_set(const boost::json::value& params);
  [[nodiscard]] MethodResult service_restart(const boost::json::value& params);
  [[nodiscard]] MethodResult service_status(const boost::json::value& params);
  [[nodiscard]] MethodResult service_stop(const boost::json::value& params);
  [[nodiscard]] MethodResult service_list(const boost::json::value& params) const;
  [[nodiscard]] boost::system::result<ServiceKey, RpcFailure> find_service(
      const std::string& name, const std::optional<std::string>& context) const;
  // The stored service that params of type Input name by "name" and "context".
  template <class Input>
  [[nodiscard]] boost::system::result<ServiceKey, RpcFailure> addressed_service(
      const boost::json::value& params) const;
  // The processes that a restart of the service starts, one per action.
  [[nodiscard]] boost::system::result<std::vector<LaunchPlan>, RpcFailure> plans_of(
      const ServiceKey& key) const;
  // Makes the change durable (nothing without a state file); `line` is its
  // encode_record.
  [[nodiscard]] boost::system::result<void, RpcFailure> store(const JournalRecord& change,
                                                              std::string_view line);
  // After a change is in memory: the journal folded into a snapshot when due.
  void stored();
  // Whether a definition of `bytes` may replace one of `replaced` bytes
  // (0 for a new one); `member` and `kind` name it in the refusal.
  [[nodiscard]] boost::system::result<void, RpcFailure> check_size(std::string_view member,
                                                                   std::string_view kind,
                                                                   std::size_t bytes,
                                                                   std::size_t replaced) const;
  // The whole state as the snapshot holds it.
  [[nodiscard]] StoredState snapshot() const;
  // The service's wanted state becomes `wanted`, stored first.
  [[nodiscard]] boost::system::result<void, RpcFailure> want(const ServiceKey& key,
                                                             std::string_view wanted);

  Supervisor& supervisor_;
  StateFile* state_file_;
  Actions actions_;
  Services services_;
  std::size_t state_bytes_ = 0;  // the sum of the definitions' stored_bytes
  // The services stopped while their wanted state could not be stored.
  std::set<ServiceKey> unstored_;
  // Why the manager is stopping, once it is.
  std::optional<std::string> stopping_;
  // Why it takes no work: its state file cannot be used.
  std::optional<std::string> unusable_;
};

}  // namespace kelo_proc_dev
