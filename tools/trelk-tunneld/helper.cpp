/*
 * Answers the requests of connected clients about saved configurations, the one tunnel this
 * machine runs, and its log. Connected checks the peer; Received parses a line, Handle picks the
 * operation, and one reply goes back. Hello ties a connection to an application, and the peer's
 * user id with that application forms the Owner under which configurations, logs and the running
 * tunnel are kept. The tunnel reports back by session, which leads to the owner whose greeted
 * connections get the event. The methods take no lock of their own.
 */
#include "trelk-tunneld/helper.h"

#include <algorithm>
#include <exception>

#include "trelk-tunneld/daemon_log.h"
#include "tunnel/tunnel_configuration.h"

namespace trelk::tunneld {

namespace helper = vpn::helper;
using helper::ErrorInfo;
using tunnel::TunnelStatus;

namespace {

ErrorInfo HelperError(std::int64_t code, std::string message) {
  return {std::string(helper::kHelperErrorDomain), code, std::move(message)};
}

// Failures of a configuration or the tunnel go out in this domain, so a client can tell them from
// the malformed requests, exceeded bounds and internal failures that HelperError reports.
ErrorInfo VpnError(std::int64_t code, std::string message) {
  return {std::string(helper::kVPNErrorDomain), code, std::move(message)};
}

std::expected<std::string, ErrorInfo> IdentifierOf(const Json& body) {
  const auto found = body.find("identifier");
  // The type is tested first because get would throw on anything but a text, and the client would
  // then be told of an internal error instead of its own mistake.
  if (found == body.end() || !found->is_string())
    return std::unexpected(
        HelperError(helper::helperErrorBadRequest, "\"identifier\" is missing or not a text"));
  return found->get<std::string>();
}

ErrorInfo OverBound(std::string message) {
  return HelperError(helper::helperErrorTooLarge, std::move(message));
}

ErrorInfo NotSaved() {
  return VpnError(helper::vpnErrorConfigurationStale, "no configuration with this identifier is saved");
}

std::int64_t Raw(TunnelStatus status) { return static_cast<std::int64_t>(status); }

}  // namespace

// A refused peer gets its reason before the connection closes and is never entered in clients_, so
// Received ignores whatever it may still have sent. The reply has id 0 because no request has been
// read.
bool Helper::Connected(Client& client, const PeerIdentity& peer) {
  if (!IsPermitted(peer, group_.id)) {
    LogLine("refused process " + std::to_string(peer.pid) + " of user " + std::to_string(peer.uid) +
            ": not root and not in the group " + group_.name);
    client.Send(helper::errorReply(
        0, HelperError(helper::helperErrorNotPermitted,
                       "only root and members of the group " + group_.name + " may use the tunnel helper")));
    client.Close();
    return false;
  }
  // Starts ungreeted, with no application and no notification name; Hello fills these in.
  clients_[&client] = ClientState{peer, false, {}, std::nullopt};
  return true;
}

// clients_ is keyed by address and the events are sent through those pointers, so this has to be
// called before the client is destroyed.
void Helper::Disconnected(Client& client) { clients_.erase(&client); }

bool Helper::Greeted(Client& client) const {
  const auto found = clients_.find(&client);
  return found != clients_.end() && found->second.greeted;
}

// Ends the connection, unlike a malformed line, after which the client may go on. The message was
// not parsed, so its id is unknown and 0 stands in. The limit comes from the caller; the greeting
// only decides the wording.
void Helper::TooLarge(Client& client, std::size_t limit) {
  client.Send(helper::errorReply(
      0, HelperError(
             helper::helperErrorTooLarge,
             (Greeted(client) ? "a message is longer than " : "a message before \"hello\" is longer than ") +
                 std::to_string(limit) + " bytes")));
  client.Close();
}

void Helper::Received(Client& client, std::string_view line) {
  const auto found = clients_.find(&client);
  if (found == clients_.end()) return;
  ClientState& state = found->second;
  // The parser is given a bound on the number of values. When it fails, the reply carries the id
  // if one could still be read, so the client can match it to its request, and 0 otherwise.
  auto message = helper::parseLine(line, helper::kMaxRequestValues);
  if (!message) {
    client.Send(helper::errorReply(message.error().id.value_or(0),
                                   HelperError(helper::helperErrorBadRequest, message.error().reason)));
    return;
  }
  const std::uint64_t id = message->id.value_or(0);
  if (message->kind != helper::Message::Kind::request) {
    client.Send(
        helper::errorReply(id, HelperError(helper::helperErrorBadRequest, "only requests are taken here")));
    return;
  }
  Reply reply;
  // An exception in one request must not end the helper or leave the client without a reply. Its
  // text goes to the log alone, since it may tell of internals; the client gets a general message.
  try {
    reply = Handle(state, *message);
  } catch (const std::exception& error) {
    LogLine(std::string("request \"") + message->name + "\" failed: " + error.what());
    reply = std::unexpected(
        HelperError(helper::helperErrorInternal, "the helper could not carry out the request"));
  }
  client.Send(reply ? helper::okReply(id, *std::move(reply)) : helper::errorReply(id, reply.error()));
}

Helper::Reply Helper::Handle(ClientState& state, const helper::Message& request) {
  namespace op = helper::op;
  const std::string& name = request.name;
  // Taken before the greeting check, as it is the one request allowed on a new connection.
  if (name == op::hello) return Hello(state, request.body);
  if (!state.greeted)
    return std::unexpected(HelperError(helper::helperErrorNoHello, "the first request must be \"hello\""));
  // The user id comes from the peer's identity and not from the request, so a client cannot name
  // another user. The application is set by now, because Hello stores it together with the
  // greeting.
  const Owner owner{state.peer.uid, state.application};
  if (name == op::loadAll) return LoadAll(owner);
  if (name == op::save) return Save(owner, request.body);
  if (name == op::load) return Load(owner, request.body);
  if (name == op::remove) return Remove(owner, request.body);
  if (name == op::start) return Start(owner, request.body);
  if (name == op::stop) return Stop(owner, request.body);
  if (name == op::status) return Status(owner, request.body);
  if (name == op::providerMessage) return ProviderMessage(owner, request.body);
  if (name == op::deactivate) return Deactivate(owner);
  // The request itself keeps the connection open.
  if (name == op::ping) return Json::object();
  return std::unexpected(
      HelperError(helper::helperErrorUnknownOperation, "unknown operation \"" + name + "\""));
}

// Checks every field before it changes the state, so a hello that fails leaves the connection
// ungreeted and the client may try again. A second hello after a good one is refused, which keeps
// the application fixed as long as the connection lasts.
Helper::Reply Helper::Hello(ClientState& state, const Json& body) {
  if (state.greeted)
    return std::unexpected(HelperError(helper::helperErrorBadRequest, "\"hello\" was already said"));
  const auto protocol = body.find("protocol");
  // A version given as a text or as 1.0 is refused too, since only JSON integers pass the first
  // test.
  if (protocol == body.end() || !protocol->is_number_integer() ||
      protocol->get<std::int64_t>() != helper::kProtocolVersion)
    return std::unexpected(
        HelperError(helper::helperErrorBadRequest,
                    "this helper speaks protocol " + std::to_string(helper::kProtocolVersion)));
  const auto application = body.find("application");
  if (application == body.end() || !application->is_string() ||
      !IsApplicationName(application->get<std::string>()))
    return std::unexpected(HelperError(
        helper::helperErrorBadRequest,
        "\"application\" must be a bundle identifier of letters, digits, \".\", \"-\" and \"_\""));
  std::optional<std::string> appGroup;
  // A missing group and a null one mean the same: none.
  if (const auto group = body.find("appGroup"); group != body.end() && !group->is_null()) {
    if (!group->is_string())
      return std::unexpected(HelperError(helper::helperErrorBadRequest, "\"appGroup\" is not a text"));
    appGroup = group->get<std::string>();
  }
  state.greeted = true;
  state.application = application->get<std::string>();
  state.notificationName = tunnel::tunnelLogNotificationName(appGroup);
  return Json{{"protocol", helper::kProtocolVersion},
              {"identifier", tunnel::tunnelExtensionIdentifier(state.application)}};
}

// Loads the owner's list and gives each record its present status, which the store does not keep.
// The details of a failure go to the log, while the client gets a general text.
std::expected<std::vector<ConfigurationRecord>, ErrorInfo> Helper::Saved(const Owner& owner) {
  auto records = store_.Load(owner.first, owner.second);
  if (!records) {
    LogLine(records.error());
    return std::unexpected(
        VpnError(helper::vpnErrorConfigurationReadWriteFailed, "the saved configurations could not be read"));
  }
  // Relies on stored records having an identifier; Save gives a new one its identifier before it
  // is stored.
  for (auto& record : *records) record.status = Raw(StatusOf(owner, *record.identifier));
  return *std::move(records);
}

// Writes the whole list in place of the old one, so the caller must pass all records and not just
// the changed one. The statuses that Saved filled in are dropped by the store.
std::expected<void, ErrorInfo> Helper::Keep(const Owner& owner, const std::vector<ConfigurationRecord>& all) {
  auto stored = store_.Store(owner.first, owner.second, all);
  if (!stored) {
    LogLine(stored.error());
    return std::unexpected(
        VpnError(helper::vpnErrorConfigurationReadWriteFailed, "the configurations could not be saved"));
  }
  return {};
}

// Only an application without a file needs room: one already listed passes even when the user is
// at the bound. An application whose list has become empty still has its file and so still counts,
// until Deactivate forgets it.
std::expected<void, ErrorInfo> Helper::RoomForApplication(const Owner& owner) {
  auto applications = store_.Applications(owner.first);
  if (!applications) {
    LogLine(applications.error());
    return std::unexpected(
        VpnError(helper::vpnErrorConfigurationReadWriteFailed, "the configurations could not be saved"));
  }
  if (std::find(applications->begin(), applications->end(), owner.second) == applications->end() &&
      applications->size() >= helper::kMaxApplications)
    return std::unexpected(OverBound("at most " + std::to_string(helper::kMaxApplications) +
                                     " applications keep configurations for one user"));
  return {};
}

// At most one tunnel is active, so any other configuration is off, including one with the same
// identifier under another owner.
TunnelStatus Helper::StatusOf(const Owner& owner, const std::string& identifier) const {
  if (active_ && active_->owner == owner && active_->identifier == identifier) return active_->status;
  return TunnelStatus::off;
}

Helper::Reply Helper::LoadAll(const Owner& owner) {
  auto records = Saved(owner);
  if (!records) return std::unexpected(records.error());
  Json list = Json::array();
  for (const auto& record : *records) list.push_back(record.toJson());
  return Json{{"configurations", std::move(list)}};
}

// Adds a configuration when it comes without an identifier and replaces the saved one when it has
// one. The list is read, changed in memory and written whole, so an error on the way leaves the
// saved list as it was. The tunnel is not touched: one that is running keeps the settings it was
// started with.
Helper::Reply Helper::Save(const Owner& owner, const Json& body) {
  const auto given = body.find("configuration");
  // A missing configuration and a malformed one both end up as an empty optional and get the same
  // reply.
  auto record = given != body.end() ? ConfigurationRecord::fromJson(*given) : std::nullopt;
  if (!record)
    return std::unexpected(
        HelperError(helper::helperErrorBadRequest,
                    "\"configuration\" is not a configuration whose provider configuration "
                    "nests at most " +
                        std::to_string(helper::kMaxPlistDepth) + " levels deep"));
  const bool update = record->identifier.has_value();
  // Measured with the identifier it will have, so a first save and a later one agree.
  if (!update) record->identifier = values::Uuid::random().string();
  if (const std::size_t bytes = StoredBytes(*record); bytes > helper::kMaxConfigurationBytes)
    return std::unexpected(OverBound("a configuration takes at most " +
                                     std::to_string(helper::kMaxConfigurationBytes) +
                                     " bytes as stored, this one " + std::to_string(bytes)));
  auto all = Saved(owner);
  if (!all) return std::unexpected(all.error());
  if (update) {
    auto same = std::find_if(all->begin(), all->end(),
                             [&](const auto& r) { return r.identifier == record->identifier; });
    // An unknown identifier is refused and not added, so identifiers come from the helper and are
    // not chosen by clients.
    if (same == all->end()) return std::unexpected(NotSaved());
    *same = *record;
  } else {
    if (all->size() >= helper::kMaxConfigurations)
      return std::unexpected(OverBound("at most " + std::to_string(helper::kMaxConfigurations) +
                                       " configurations are kept for one application"));
    // Asked only for a new configuration, as an update has just found its record in the
    // application's file.
    if (auto room = RoomForApplication(owner); !room) return std::unexpected(room.error());
    all->push_back(*record);
  }
  if (auto kept = Keep(owner, *all); !kept) return std::unexpected(kept.error());
  // Replaces whatever status the client sent, so the reply shows the real one.
  record->status = Raw(StatusOf(owner, *record->identifier));
  return Json{{"configuration", record->toJson()}};
}

Helper::Reply Helper::Load(const Owner& owner, const Json& body) {
  auto identifier = IdentifierOf(body);
  if (!identifier) return std::unexpected(identifier.error());
  auto all = Saved(owner);
  if (!all) return std::unexpected(all.error());
  for (const auto& record : *all)
    if (record.identifier == *identifier) return Json{{"configuration", record.toJson()}};
  return std::unexpected(NotSaved());
}

Helper::Reply Helper::Remove(const Owner& owner, const Json& body) {
  auto identifier = IdentifierOf(body);
  if (!identifier) return std::unexpected(identifier.error());
  auto all = Saved(owner);
  if (!all) return std::unexpected(all.error());
  // The size tells whether anything was erased; if not, neither the tunnel nor the file is
  // touched.
  const auto before = all->size();
  std::erase_if(*all, [&](const auto& record) { return record.identifier == *identifier; });
  if (all->size() == before) return std::unexpected(NotSaved());
  // Stopped first, so that no tunnel is left running for a configuration that is gone. If the
  // write then fails, the configuration is still saved and can be started again.
  StopIfRunning(owner, *identifier, StopReason::configurationRemoved);
  if (auto kept = Keep(owner, *all); !kept) return std::unexpected(kept.error());
  return Json::object();
}

// Checks the configuration before it looks at the running tunnel, so a disabled or incomplete one
// is reported as such even while another tunnel runs. The reply means that the start was handed
// on, not that the tunnel is connected; that comes later as status events.
Helper::Reply Helper::Start(const Owner& owner, const Json& body) {
  auto identifier = IdentifierOf(body);
  if (!identifier) return std::unexpected(identifier.error());
  auto all = Saved(owner);
  if (!all) return std::unexpected(all.error());
  const auto record =
      std::find_if(all->begin(), all->end(), [&](const auto& r) { return r.identifier == *identifier; });
  if (record == all->end())
    return std::unexpected(VpnError(helper::vpnErrorConfigurationInvalid, "the configuration is not saved"));
  if (!record->enabled)
    return std::unexpected(
        VpnError(helper::vpnErrorConfigurationDisabled, "the configuration is not enabled"));
  // The provider must be the tunnel extension belonging to the application of this connection, and
  // its configuration must be present, since it is dereferenced below.
  const std::string served = tunnel::tunnelExtensionIdentifier(owner.second);
  if (!record->protocol || !record->protocol->tunnelProvider ||
      record->protocol->providerBundleIdentifier != served || !record->protocol->providerConfiguration)
    return std::unexpected(
        VpnError(helper::vpnErrorConfigurationInvalid,
                 "the configuration names no tunnel provider " + served + " with a provider configuration"));
  if (active_) {
    const bool same = active_->owner == owner && active_->identifier == *identifier;
    // Starting a running tunnel again succeeds without a second start. This includes one that was
    // just handed on and still has status off, as active_ is set from the start. While it is
    // disconnecting, the client gets an error and has to try again once it is off.
    if (same && active_->status != TunnelStatus::disconnecting) return Json::object();
    return std::unexpected(
        VpnError(helper::vpnErrorConnectionFailed,
                 same ? "the tunnel is still stopping" : "another tunnel runs on this machine"));
  }
  const values::Uuid session = values::Uuid::random();
  // Kept apart from active_, so that log records arriving after the tunnel went off still find
  // their owner. The queue holds the sessions in order of start; beyond kKeptSessions the oldest
  // is forgotten, and TunnelRecorded drops what still comes for it.
  sessions_[session] = owner;
  sessionOrder_.push_back(session);
  if (sessionOrder_.size() > kKeptSessions) {
    sessions_.erase(sessionOrder_.front());
    sessionOrder_.pop_front();
  }
  // Set before the tunnel is started, so a status reported during that call already finds its
  // session.
  active_ = Active{owner, *identifier, session, TunnelStatus::off};
  tunnel_.Start(session, *record->protocol->providerConfiguration);
  return Json::object();
}

// Succeeds also when the configuration is not running or not saved. The reply does not wait for
// the end of the tunnel, which shows as a status event.
Helper::Reply Helper::Stop(const Owner& owner, const Json& body) {
  auto identifier = IdentifierOf(body);
  if (!identifier) return std::unexpected(identifier.error());
  StopIfRunning(owner, *identifier, StopReason::requested);
  return Json::object();
}

void Helper::StopIfRunning(const Owner& owner, const std::optional<std::string>& identifier,
                           StopReason reason) {
  // Without an identifier, whichever configuration of this owner is running is meant; a tunnel of
  // another owner is left alone. active_ stays set until TunnelStatusChanged reports off, so no
  // new tunnel can start while the old one is still closing.
  if (!active_ || active_->owner != owner || (identifier && active_->identifier != *identifier)) return;
  tunnel_.Stop(reason);
}

Helper::Reply Helper::Status(const Owner& owner, const Json& body) {
  auto identifier = IdentifierOf(body);
  if (!identifier) return std::unexpected(identifier.error());
  auto all = Saved(owner);
  if (!all) return std::unexpected(all.error());
  for (const auto& record : *all)
    if (record.identifier == *identifier) return Json{{"status", *record.status}};
  // An identifier that is not saved is answered with a status and not with an error, unlike in
  // Load.
  return Json{{"status", Raw(TunnelStatus::unavailable)}};
}

// Takes a message for the tunnel provider and answers it here, from the log book. The
// configuration must be saved but need not be running, so the log can still be read after a tunnel
// has failed or stopped.
Helper::Reply Helper::ProviderMessage(const Owner& owner, const Json& body) {
  auto identifier = IdentifierOf(body);
  if (!identifier) return std::unexpected(identifier.error());
  const auto message = body.find("message");
  // get_ref throws on anything but a text, so the type is tested first; a missing message, a wrong
  // type and bad base64 share one reply.
  auto bytes = message != body.end() && message->is_string()
                   ? helper::base64Decode(message->get_ref<const std::string&>())
                   : std::nullopt;
  if (!bytes) return std::unexpected(HelperError(helper::helperErrorBadRequest, "\"message\" is not base64"));
  auto all = Saved(owner);
  if (!all) return std::unexpected(all.error());
  if (std::none_of(all->begin(), all->end(), [&](const auto& r) { return r.identifier == *identifier; }))
    return std::unexpected(NotSaved());
  // The tunnel answers the log request; anything else it does not understand gets no answer.
  const auto request = tunnel::TunnelLogMessage::Request::read(std::string(bytes->begin(), bytes->end()));
  if (!request) return Json::object();
  // The client names the last record it has seen and gets what the book holds after it, as JSON
  // text inside base64.
  const std::string reply = LogOf(owner).Read(request->after).toJson().dump();
  return Json{{"reply", helper::base64Encode(plist::Data(reply.begin(), reply.end()))}};
}

Helper::Reply Helper::Deactivate(const Owner& owner) {
  StopIfRunning(owner, std::nullopt, StopReason::deactivated);
  if (auto forgotten = store_.Forget(owner.first, owner.second); !forgotten) {
    LogLine(forgotten.error());
    return std::unexpected(
        VpnError(helper::vpnErrorConfigurationReadWriteFailed, "the configurations could not be removed"));
  }
  // Dropped only after the store has forgotten the mark. If that failed, the book would stay and
  // go on with its numbers; now the next one starts from a mark of 0.
  logs_.erase(owner);
  return Json{{"result", "done"}};
}

// Reaches all connections of the owner, not just the one whose request caused the change.
// Ungreeted ones are passed over, as they belong to no application yet.
void Helper::Broadcast(const Owner& owner, const Json& event) {
  for (auto& [client, state] : clients_)
    if (state.greeted && state.peer.uid == owner.first && state.application == owner.second)
      client->Send(event);
}

// Each connection gets the name made from the app group in its own hello, so two connections of
// one application may get different names; one without a name gets nothing. The event carries no
// record: the client fetches those with a provider message.
void Helper::PostLogNotification(const Owner& owner) {
  for (auto& [client, state] : clients_)
    if (state.greeted && state.peer.uid == owner.first && state.application == owner.second &&
        state.notificationName)
      client->Send(helper::notificationEvent(*state.notificationName));
}

void Helper::TunnelStatusChanged(const values::Uuid& session, TunnelStatus status) {
  // A late report of an earlier session must not change the status of the tunnel that has taken
  // its place.
  if (!active_ || active_->session != session) return;
  const bool changed = active_->status != status;
  active_->status = status;
  // Copied because the reset below destroys active_, while the event still needs its owner and
  // identifier.
  const Active now = *active_;
  // Off ends the session, also one that never got as far as connecting.
  if (status == TunnelStatus::off) active_.reset();
  // Sent after active_ is up to date, so a client asking at once gets the same answer. A start
  // that fails before connecting goes from off to off: the session ends, but no status event is
  // sent.
  if (changed) Broadcast(now.owner, helper::statusEvent(now.identifier, Raw(status)));
}

// Makes the owner's book when it is first needed and hands it the stored mark. After a restart of
// the helper the numbers thus go on where they ended, and a client asking for what came after
// record 41 does not miss new records numbered from 1.
TunnelLogBook& Helper::LogOf(const Owner& owner) {
  if (const auto found = logs_.find(owner); found != logs_.end()) return found->second;
  auto last = store_.LoadLogMark(owner.first, owner.second);
  if (!last) LogLine(last.error() + "; the tunnel log numbers from 1 again");
  return logs_.emplace(owner, TunnelLogBook(last.value_or(0))).first->second;
}

// Goes by sessions_ and not by active_, so the last records of a tunnel that is already off are
// still kept.
void Helper::TunnelRecorded(const values::Uuid& session, tunnel::TunnelLogEvent event) {
  const auto found = sessions_.find(session);
  if (found == sessions_.end()) return;
  const Owner& owner = found->second;
  const std::uint64_t seq = LogOf(owner).Append(session, std::move(event)).seq;
  // The mark is written before clients hear of the record, so a number they have seen is not given
  // out again after a restart. A failed write is only logged: the record stays in the book and the
  // clients are still told.
  if (auto kept = store_.StoreLogMark(owner.first, owner.second, seq); !kept) LogLine(kept.error());
  PostLogNotification(owner);
}

}  // namespace trelk::tunneld
