// The only file that includes Avahi.
#include "discovery/avahi_daemon.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/machine.hpp"
#include "base/text.hpp"
#include "console_log/console_log.hpp"
#include "discovery/peer_address.hpp"

namespace quorvel {
namespace {

std::string avahi_error_text(int error) { return avahi_strerror(error); }

// "_quorvel._udp.local." -> type "_quorvel._udp", domain "local".
std::optional<std::pair<std::string, std::string>> split_service_type(std::string_view full) {
  for (std::string_view protocol : {"._udp.", "._tcp."}) {
    const std::size_t at = full.find(protocol);
    if (at == std::string_view::npos) {
      continue;
    }
    const std::size_t type_end = at + protocol.size() - 1;
    std::string_view domain = full.substr(type_end + 1);
    if (domain.ends_with('.')) {
      domain.remove_suffix(1);
    }
    if (domain.empty()) {
      return std::nullopt;
    }
    return std::pair{std::string(full.substr(0, type_end)), std::string(domain)};
  }
  return std::nullopt;
}

std::string without_final_dot(std::string_view name) {
  if (name.ends_with('.')) {
    name.remove_suffix(1);
  }
  return std::string(name);
}

// "{instance}.{type}.{domain}.", the form in which instances are kept and reported
// (the browser, the resolver and a removal must all give the same text).
std::string full_service_name(const char* name, const char* type, const char* domain) {
  return std::string(name) + "." + type + "." + domain + ".";
}

bool same_dns_name(std::string_view a, std::string_view b) {
  return to_lower_ascii(without_final_dot(a)) == to_lower_ascii(without_final_dot(b));
}

std::string interface_name(AvahiIfIndex index) {
  std::array<char, IF_NAMESIZE> name{};
  if (index < 0 || ::if_indextoname(static_cast<unsigned>(index), name.data()) == nullptr) {
    return {};
  }
  return std::string(name.data());
}

PeerAddress to_peer_address(const AvahiAddress& address, AvahiIfIndex interface) {
  if (address.proto == AVAHI_PROTO_INET) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &address.data.ipv4.address, bytes.size());
    return {true, format_peer_address(bytes, {})};
  }
  std::span<const std::uint8_t> bytes(address.data.ipv6.address, 16);
  return {false, format_peer_address(bytes, interface_name(interface))};
}

std::vector<TxtProperty> to_txt(AvahiStringList* list) {
  std::vector<TxtProperty> txt;
  for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
    const auto* text = reinterpret_cast<const char*>(avahi_string_list_get_text(item));
    const std::string_view entry(text, avahi_string_list_get_size(item));
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      txt.push_back({std::string(entry), std::nullopt});
    } else {
      txt.push_back({std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1))});
    }
  }
  return txt;
}

// Avahi's proposal for a name that is taken ("keys@studio" -> "keys@studio #2",
// "studio" -> "studio-2"), as a string.
template <typename Propose>
std::string alternative_name(const std::string& name, Propose propose) {
  char* proposed = propose(name.c_str());
  if (proposed == nullptr) {
    return name + "-2";
  }
  std::string alternative(proposed);
  avahi_free(proposed);
  return alternative;
}

// An announced host name's label: "studio.local." -> "studio".
std::string host_label(std::string_view host_name) {
  std::string label = without_final_dot(host_name);
  if (to_lower_ascii(label).ends_with(".local")) {
    label.resize(label.size() - std::string_view(".local").size());
  }
  return label;
}

// Browses keep at most this many instances each (twice what the peer table holds, for
// this engine's own and for removals on their way): beyond it a flood of announcements
// costs no resolver and no memory here.
constexpr std::size_t kMaxInstancesPerBrowse = 8192;

struct StringListDeleter {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};

struct ResolverDeleter {
  void operator()(AvahiServiceResolver* resolver) const { avahi_service_resolver_free(resolver); }
};
using UniqueResolver = std::unique_ptr<AvahiServiceResolver, ResolverDeleter>;

// A timer of the poll; freed on the poll thread, or once that thread has stopped.
struct TimeoutDeleter {
  const AvahiPoll* poll = nullptr;
  void operator()(AvahiTimeout* timeout) const { poll->timeout_free(timeout); }
};
using UniqueTimeout = std::unique_ptr<AvahiTimeout, TimeoutDeleter>;

// A resolve that failed on every sighting is tried again after these delays, doubling in
// between: Avahi gives up after about 5 s while the peer's host name goes unanswered (its
// address record not yet announced, or lost in a storm of announcements), and the browser
// reports an instance only once.
constexpr std::chrono::milliseconds kFirstResolveRetry{1000};
constexpr std::chrono::milliseconds kLongestResolveRetry{30000};

std::chrono::milliseconds next_resolve_retry(std::chrono::milliseconds previous) {
  if (previous.count() == 0) {
    return kFirstResolveRetry;
  }
  return std::min(2 * previous, kLongestResolveRetry);
}

// Seeded from the kernel's random source, so that engines that failed together (a
// storm reaches them all) retry at different moments.
std::minstd_rand seeded_jitter() {
  const Uuid random = new_uuid_v4();
  std::seed_seq seed(random.begin(), random.end());
  return std::minstd_rand(seed);
}

}  // namespace

// Everything below is touched by the poll thread's callbacks and by the public calls
// while they hold the poll's lock; after shutdown has stopped the poll thread, by the
// owner alone.
struct AvahiDaemon::State {
  struct Browse;
  // One (interface, protocol) on which the browser reports an instance.
  struct Sighting {
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
    bool operator==(const Sighting&) const = default;
  };
  // One resolve: on which sighting, and for which address family.
  struct Attempt {
    Sighting sighting;
    AvahiProtocol address_protocol = AVAHI_PROTO_UNSPEC;
    bool operator==(const Attempt&) const = default;
  };
  // An instance is resolved by one resolver at a time, for an IPv4 address first (a peer
  // is shown by it), and the resolver is freed once it has answered: an open one keeps its
  // daemon asking for the service's records for as long as it lives, and with every engine
  // resolving every other's ports that alone fills the LAN. A peer that announces itself
  // anew is resolved anew: the browser reports it removed (a second after its goodbye) and
  // found again, and an engine that reloads (after an address change, say) announces
  // itself again later than that.
  struct Instance {
    Browse* browse = nullptr;
    // As the browser reported it, to resolve it again.
    std::string name;
    std::string type;
    std::string domain;
    std::vector<Sighting> sightings;      // in the order seen
    UniqueResolver resolver;              // the resolve under way, if any
    Attempt resolving;                    // what it is
    std::optional<ServiceResolved> last;  // the latest resolution
    Sighting resolved_on;                 // where that was found
    // After a round of failed attempts: the delay before the next round (zero while none
    // failed since the last success), and the timer that starts it.
    std::chrono::milliseconds retry_delay{0};
    UniqueTimeout retry;
  };
  struct Browse {
    State* state = nullptr;
    std::string service_type;  // as asked, "_quorvel._udp.local."
    AvahiServiceBrowser* browser = nullptr;
    std::optional<Sender<BrowseEvent>> events;  // reset: the stream has ended
    // By full name; a map, so that an instance stays where its resolver and timer point.
    std::map<std::string, Instance> instances;
  };

  // One announced service and the entry group that publishes it.
  struct Registration {
    State* state = nullptr;
    ServiceAnnouncement announcement;  // as published now (renamed after a collision)
    AvahiEntryGroup* group = nullptr;  // freed with the client
  };
  // The address records of a host name that is not Avahi's own, shared by every service
  // that points there. One entry group per host name, so that a collision of the name is
  // reported once, however many addresses it has.
  struct AddressRecord {
    State* state = nullptr;
    std::string machine_name;  // whose host name it is
    std::string host;          // "studio.local"
    std::vector<AvahiAddress> addresses;
    AvahiEntryGroup* group = nullptr;  // freed with the client
  };

  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  bool stopped = false;
  std::vector<std::unique_ptr<Browse>> browses;
  std::vector<std::unique_ptr<Registration>> registrations;
  std::vector<std::unique_ptr<AddressRecord>> address_records;
  bool withdrawn = false;  // Avahi's host name is changing; republish once it runs
  // Machine names the network already had, and the name announced in their place.
  std::map<std::string, std::string> renamed_machines;
  std::minstd_rand retry_jitter = seeded_jitter();

  static void on_client(AvahiClient* client, AvahiClientState client_state, void* userdata);
  static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                        AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain, AvahiLookupResultFlags flags,
                        void* userdata);
  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                         AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                         const char* type, const char* domain, const char* host_name,
                         const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags flags, void* userdata);
  static void on_resolve_retry(AvahiTimeout* timeout, void* userdata);
  static void on_service_group(AvahiEntryGroup* group, AvahiEntryGroupState group_state,
                               void* userdata);
  static void on_address_group(AvahiEntryGroup* group, AvahiEntryGroupState group_state,
                               void* userdata);

  // The name announcements of `machine_name` are made under now.
  std::string current_machine_name(const std::string& machine_name) const {
    std::string name = machine_name;
    for (auto found = renamed_machines.find(name); found != renamed_machines.end();
         found = renamed_machines.find(name)) {
      name = found->second;
    }
    return name;
  }

  bool is_avahis_own_host(std::string_view host) const {
    const char* own = avahi_client_get_host_name_fqdn(client);
    return own != nullptr && same_dns_name(host, own);
  }

  // (Re)publishes the record's address under its host name; an Avahi error code.
  static int publish_address(AddressRecord& record) {
    if (record.group == nullptr) {
      record.group = avahi_entry_group_new(record.state->client, &State::on_address_group, &record);
      if (record.group == nullptr) {
        return avahi_client_errno(record.state->client);
      }
    } else {
      avahi_entry_group_reset(record.group);
    }
    int error = 0;
    for (const AvahiAddress& address : record.addresses) {
      // No reverse record: the address may well be Avahi's own, which has one already.
      error =
          avahi_entry_group_add_address(record.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                        AVAHI_PUBLISH_NO_REVERSE, record.host.c_str(), &address);
      if (error < 0) {
        return error;
      }
    }
    if (!record.addresses.empty()) {
      error = avahi_entry_group_commit(record.group);
    }
    return error;
  }

  // (Re)publishes the registration's service; an Avahi error code.
  static int publish_service(Registration& registration) {
    const ServiceAnnouncement& announcement = registration.announcement;
    const auto split = split_service_type(announcement.service_type);
    if (!split) {
      return AVAHI_ERR_INVALID_SERVICE_TYPE;
    }
    if (registration.group == nullptr) {
      registration.group = avahi_entry_group_new(registration.state->client,
                                                 &State::on_service_group, &registration);
      if (registration.group == nullptr) {
        return avahi_client_errno(registration.state->client);
      }
    } else {
      avahi_entry_group_reset(registration.group);
    }
    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : announcement.txt) {
      txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    }
    const std::unique_ptr<AvahiStringList, StringListDeleter> txt_owner(txt);
    int error = avahi_entry_group_add_service_strlst(
        registration.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        announcement.instance_name.c_str(), split->first.c_str(), split->second.c_str(),
        without_final_dot(announcement.host_name).c_str(), announcement.port, txt);
    if (error >= 0) {
      error = avahi_entry_group_commit(registration.group);
    }
    return error;
  }

  void withdraw_all() {
    withdrawn = true;
    for (auto& record : address_records) {
      if (record->group != nullptr) {
        avahi_entry_group_reset(record->group);
      }
    }
    for (auto& registration : registrations) {
      if (registration->group != nullptr) {
        avahi_entry_group_reset(registration->group);
      }
    }
  }

  // Everything announced before Avahi's host name changed, announced again; an address
  // record whose host name is now Avahi's own stays empty (and one that no longer is
  // comes back).
  void republish_all() {
    for (auto& record : address_records) {
      if (is_avahis_own_host(record->host)) {
        continue;
      }
      if (const int error = publish_address(*record); error < 0) {
        send_log(LogMessage::error("Cannot announce '" + record->host +
                                   "': " + avahi_error_text(error)));
      }
    }
    for (auto& registration : registrations) {
      const ServiceAnnouncement& announcement = registration->announcement;
      AvahiAddress address{};
      int error = 0;
      if (avahi_address_parse(announcement.address.c_str(), AVAHI_PROTO_UNSPEC, &address) !=
          nullptr) {
        error = ensure_address(announcement, address);
      }
      if (error >= 0) {
        error = publish_service(*registration);
      }
      if (error < 0) {
        send_log(LogMessage::error("Cannot announce '" + announcement.instance_name +
                                   "': " + avahi_error_text(error)));
      }
    }
  }

  // Makes sure the host name the announcement points at answers with its address: Avahi
  // answers for its own host name with every interface's address, any other host name
  // needs an address record of ours, or the service would not resolve.
  int ensure_address(const ServiceAnnouncement& announcement, const AvahiAddress& address) {
    const std::string host = without_final_dot(announcement.host_name);
    if (is_avahis_own_host(host)) {
      return 0;
    }
    auto found =
        std::find_if(address_records.begin(), address_records.end(),
                     [&](const auto& record) { return same_dns_name(record->host, host); });
    if (found == address_records.end()) {
      auto record = std::make_unique<AddressRecord>();
      record->state = this;
      record->machine_name = announcement.machine_name;
      record->host = host;
      found = address_records.insert(address_records.end(), std::move(record));
    }
    AddressRecord& record = **found;
    const bool published = std::any_of(
        record.addresses.begin(), record.addresses.end(),
        [&](const AvahiAddress& known) { return avahi_address_cmp(&known, &address) == 0; });
    if (published) {
      return 0;
    }
    record.addresses.push_back(address);
    const int error = publish_address(record);
    if (error < 0) {
      record.addresses.pop_back();
      (void)publish_address(record);  // what was published before stays
    }
    return error;
  }

  static std::string instance_full_name(const Instance& instance) {
    return full_service_name(instance.name.c_str(), instance.type.c_str(), instance.domain.c_str());
  }

  static bool over_ipv4(const Sighting& sighting) { return sighting.protocol == AVAHI_PROTO_INET; }

  // The attempts of a round, in order: an IPv4 address on every sighting over IPv4 (Avahi
  // answers with an IPv6 address there too, when asked for any), then any address.
  static std::vector<Attempt> round_of(const Instance& instance) {
    std::vector<Attempt> round;
    for (const Sighting& sighting : instance.sightings) {
      if (over_ipv4(sighting)) {
        round.push_back({sighting, AVAHI_PROTO_INET});
      }
    }
    for (const Sighting& sighting : instance.sightings) {
      round.push_back({sighting, AVAHI_PROTO_UNSPEC});
    }
    return round;
  }

  // Starts the first attempt of a round on the instance, or the one after `after`; a round
  // whose attempts have all failed is over.
  static void resolve(Instance& instance, std::optional<Attempt> after = std::nullopt) {
    instance.resolver.reset();
    const std::vector<Attempt> round = round_of(instance);
    auto next = round.begin();
    if (after) {
      next = std::find(round.begin(), round.end(), *after);
      next = next == round.end() ? round.begin() : std::next(next);
    }
    for (; next != round.end(); ++next) {
      if (start_resolving(instance, *next)) {
        return;
      }
    }
    round_failed(instance);
  }

  static bool start_resolving(Instance& instance, const Attempt& attempt) {
    instance.resolver.reset(avahi_service_resolver_new(
        instance.browse->state->client, attempt.sighting.interface, attempt.sighting.protocol,
        instance.name.c_str(), instance.type.c_str(), instance.domain.c_str(),
        attempt.address_protocol, static_cast<AvahiLookupFlags>(0), &State::on_resolve, &instance));
    instance.resolving = attempt;
    return instance.resolver != nullptr;
  }

  // No attempt answered: the instance is tried again, later each time, for as long as
  // the browser reports it. A run of failures is told once: nothing shows it, and every
  // event wakes the browse thread and the console loop.
  static void round_failed(Instance& instance) {
    Browse& browse = *instance.browse;
    instance.resolver.reset();
    const bool first_failure = instance.retry_delay.count() == 0;
    instance.retry_delay = next_resolve_retry(instance.retry_delay);
    browse.state->schedule_resolve_retry(instance);
    if (first_failure) {
      emit(browse, OtherBrowseEvent{"resolve failed: " + instance_full_name(instance)});
    }
  }

  // Arms the instance's timer for its retry delay and up to a quarter more.
  void schedule_resolve_retry(Instance& instance) {
    std::uniform_int_distribution<std::chrono::milliseconds::rep> extra(
        0, instance.retry_delay.count() / 4);
    const auto wait = instance.retry_delay + std::chrono::milliseconds(extra(retry_jitter));
    timeval when{};
    avahi_elapse_time(&when, static_cast<unsigned>(wait.count()), 0);
    if (instance.retry) {
      poll_api()->timeout_update(instance.retry.get(), &when);
      return;
    }
    // Out of memory: this instance is not tried again.
    instance.retry = UniqueTimeout(
        poll_api()->timeout_new(poll_api(), &when, &State::on_resolve_retry, &instance),
        TimeoutDeleter{poll_api()});
  }

  // Nothing more to look for: the instance was found with an IPv4 address, or with another
  // where it was seen over no IPv4 at all.
  static bool settled(const Instance& instance) {
    if (!instance.last) {
      return false;
    }
    const std::vector<PeerAddress>& addresses = instance.last->addresses;
    return (!addresses.empty() && addresses.front().ipv4) ||
           std::none_of(instance.sightings.begin(), instance.sightings.end(), &over_ipv4);
  }

  // The browser reports the instance on one more (interface, protocol): a reason to try at
  // once an instance that waits for its next round.
  static void add_sighting(Instance& instance, const Sighting& sighting) {
    instance.sightings.push_back(sighting);
    if (!instance.resolver && !settled(instance)) {
      resolve(instance);
    }
  }

  // The browser no longer reports the instance on `sighting`, but still on others. What
  // was found there may have gone with it: resolved again on the others.
  static void remove_sighting(Instance& instance, const Sighting& sighting) {
    std::erase(instance.sightings, sighting);
    const bool resolving_there = instance.resolver && instance.resolving.sighting == sighting;
    const bool found_there =
        !instance.resolver && instance.last && instance.resolved_on == sighting;
    if (resolving_there || found_there) {
      resolve(instance);
    }
  }

  // The resolver found the instance. Found with an address other than IPv4 although seen
  // over IPv4 (where the IPv4 attempt failed), the instance is tried again later as after
  // a failure: its host may answer for an IPv4 address by then.
  void take_resolution(Instance& instance, ServiceResolved resolved) {
    instance.resolver.reset();  // done: the browser tells when the instance is announced anew
    instance.resolved_on = instance.resolving.sighting;
    const bool changed = instance.last != resolved;
    instance.last = std::move(resolved);
    if (settled(instance)) {
      instance.retry_delay = std::chrono::milliseconds(0);
    } else {
      instance.retry_delay = next_resolve_retry(instance.retry_delay);
      schedule_resolve_retry(instance);
    }
    if (changed) {
      emit(*instance.browse, *instance.last);
    }
  }

  const AvahiPoll* poll_api() const { return avahi_threaded_poll_get(poll); }

  static void emit(Browse& browse, BrowseEvent event) {
    if (browse.events && browse.events->try_send(std::move(event)) == SendResult::kDisconnected) {
      browse.events.reset();
    }
  }

  void end_streams() {
    for (auto& browse : browses) {
      browse->events.reset();
    }
  }
};

void AvahiDaemon::State::on_client(AvahiClient*, AvahiClientState client_state, void* userdata) {
  auto* state = static_cast<State*>(userdata);
  switch (client_state) {
    case AVAHI_CLIENT_FAILURE:
      // The daemon went away (or the bus did): nothing more will be seen.
      state->end_streams();
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // Avahi's own host name is changing (another machine has it): every record waits
      // until the new name is established.
      state->withdraw_all();
      break;
    case AVAHI_CLIENT_S_RUNNING:
      if (std::exchange(state->withdrawn, false)) {
        state->republish_all();
      }
      break;
    case AVAHI_CLIENT_CONNECTING:
      break;
  }
}

void AvahiDaemon::State::on_browse(AvahiServiceBrowser*, AvahiIfIndex interface,
                                   AvahiProtocol protocol, AvahiBrowserEvent event,
                                   const char* name, const char* type, const char* domain,
                                   AvahiLookupResultFlags, void* userdata) {
  auto& browse = *static_cast<Browse*>(userdata);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      const std::string full_name = full_service_name(name, type, domain);
      if (browse.instances.size() >= kMaxInstancesPerBrowse &&
          !browse.instances.contains(full_name)) {
        break;  // a flood: the peer table is full long before this
      }
      Instance& instance = browse.instances[full_name];
      if (instance.browse == nullptr) {  // new: the same full name has the same parts
        instance.browse = &browse;
        instance.name = name;
        instance.type = type;
        instance.domain = domain;
      }
      const Sighting sighting{interface, protocol};
      if (std::find(instance.sightings.begin(), instance.sightings.end(), sighting) ==
          instance.sightings.end()) {
        add_sighting(instance, sighting);
      }
      emit(browse, OtherBrowseEvent{"service found: " + full_name});
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      const std::string full_name = full_service_name(name, type, domain);
      auto found = browse.instances.find(full_name);
      if (found == browse.instances.end()) {
        break;
      }
      Instance& instance = found->second;
      const Sighting sighting{interface, protocol};
      if (instance.sightings.size() == 1 && instance.sightings.front() == sighting) {
        browse.instances.erase(found);  // its resolver and timer with it
        emit(browse, ServiceRemoved{browse.service_type, full_name});
      } else if (std::find(instance.sightings.begin(), instance.sightings.end(), sighting) !=
                 instance.sightings.end()) {
        remove_sighting(instance, sighting);
      }
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      browse.events.reset();
      break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
      emit(browse, OtherBrowseEvent{"all for now"});
      break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      emit(browse, OtherBrowseEvent{"cache exhausted"});
      break;
  }
}

void AvahiDaemon::State::on_resolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                                    AvahiResolverEvent event, const char*, const char*, const char*,
                                    const char*, const AvahiAddress* address, uint16_t port,
                                    AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
  // The instance's own resolver, which goes with it: the instance is there.
  auto& instance = *static_cast<Instance*>(userdata);
  if (event != AVAHI_RESOLVER_FOUND || address == nullptr) {
    resolve(instance, instance.resolving);  // the next attempt, or a later round
    return;
  }
  // Reported under the browser's name, which its removal will carry too.
  instance.browse->state->take_resolution(
      instance,
      ServiceResolved{
          instance_full_name(instance), to_txt(txt), {to_peer_address(*address, interface)}, port});
}

void AvahiDaemon::State::on_resolve_retry(AvahiTimeout*, void* userdata) {
  auto& instance = *static_cast<Instance*>(userdata);
  // Nobody left to tell once the stream has ended; a resolve may have begun meanwhile, or
  // ended with what was looked for.
  if (instance.browse->events && !instance.resolver && !settled(instance)) {
    resolve(instance);
  }
}

void AvahiDaemon::State::on_service_group(AvahiEntryGroup*, AvahiEntryGroupState group_state,
                                          void* userdata) {
  if (group_state != AVAHI_ENTRY_GROUP_COLLISION) {
    return;
  }
  // Another machine announces a service of this name with other content: take the name
  // Avahi proposes and announce again.
  auto& registration = *static_cast<Registration*>(userdata);
  std::string& instance = registration.announcement.instance_name;
  const std::string taken = instance;
  instance = alternative_name(taken, avahi_alternative_service_name);
  send_log(LogMessage::warning("mDNS name collision: the service name '" + taken +
                               "' is taken on the network, announcing as '" + instance + "'"));
  if (const int error = publish_service(registration); error < 0) {
    send_log(LogMessage::error("Cannot announce '" + instance + "': " + avahi_error_text(error)));
  }
}

void AvahiDaemon::State::on_address_group(AvahiEntryGroup*, AvahiEntryGroupState group_state,
                                          void* userdata) {
  if (group_state != AVAHI_ENTRY_GROUP_COLLISION) {
    return;
  }
  // Another machine answers for this host name: it has this machine's name. Everything
  // announced under that name moves to the name Avahi proposes.
  auto& collided = *static_cast<AddressRecord*>(userdata);
  State& state = *collided.state;
  const std::string old_name = collided.machine_name;
  const std::string new_name =
      alternative_name(host_label(collided.host), avahi_alternative_host_name);
  state.renamed_machines[old_name] = new_name;
  send_log(LogMessage::warning("mDNS name collision: another machine on the network is named '" +
                               old_name + "', announcing this one as '" + new_name + "'"));

  const std::string new_host = without_final_dot(announced_host_name(new_name));
  for (auto& record : state.address_records) {
    if (record->machine_name != old_name) {
      continue;
    }
    record->machine_name = new_name;
    record->host = new_host;
    if (state.is_avahis_own_host(new_host)) {
      if (record->group != nullptr) {
        avahi_entry_group_reset(record->group);  // Avahi answers for its own name already
      }
    } else if (const int error = publish_address(*record); error < 0) {
      send_log(LogMessage::error("Cannot announce '" + new_host + "': " + avahi_error_text(error)));
    }
  }
  for (auto& registration : state.registrations) {
    if (registration->announcement.machine_name != old_name) {
      continue;
    }
    registration->announcement = with_machine_name(registration->announcement, new_name);
    if (const int error = publish_service(*registration); error < 0) {
      send_log(LogMessage::error("Cannot announce '" + registration->announcement.instance_name +
                                 "': " + avahi_error_text(error)));
    }
  }
  // The browse side learns the new name first, then sees every instance again: those of
  // the old name, ignored as this engine's own until now, are peers from here on.
  for (auto& browse : state.browses) {
    emit(*browse, OwnNameChanged{old_name, new_name});
    for (auto& [full_name, instance] : browse->instances) {
      if (instance.last) {
        emit(*browse, *instance.last);
      }
    }
  }
}

AvahiDaemon::AvahiDaemon(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<AvahiDaemon>> AvahiDaemon::start() {
  auto state = std::make_unique<State>();
  state->poll = avahi_threaded_poll_new();
  if (state->poll == nullptr) {
    return Error{"cannot create the Avahi poll thread"};
  }
  int error = 0;
  // Without AVAHI_CLIENT_NO_FAIL: an absent daemon is an error now, not a wait.
  state->client =
      avahi_client_new(avahi_threaded_poll_get(state->poll), static_cast<AvahiClientFlags>(0),
                       &State::on_client, state.get(), &error);
  if (state->client == nullptr) {
    avahi_threaded_poll_free(state->poll);
    return Error{"cannot reach avahi-daemon: " + avahi_error_text(error)};
  }
  if (avahi_threaded_poll_start(state->poll) < 0) {
    avahi_client_free(state->client);
    avahi_threaded_poll_free(state->poll);
    return Error{"cannot start the Avahi poll thread"};
  }
  return std::unique_ptr<AvahiDaemon>(new AvahiDaemon(std::move(state)));
}

AvahiDaemon::~AvahiDaemon() { shutdown(); }

Result<Receiver<BrowseEvent>> AvahiDaemon::browse(std::string_view service_type) {
  State& state = *state_;
  if (state.stopped) {
    return Error{"the mDNS daemon has been shut down"};
  }
  const auto split = split_service_type(service_type);
  if (!split) {
    return Error{"not a service type: " + std::string(service_type)};
  }
  auto channel = make_unbounded_channel<BrowseEvent>();
  auto browse = std::make_unique<State::Browse>();
  browse->state = &state;
  browse->service_type = std::string(service_type);
  browse->events.emplace(std::move(channel.sender));

  avahi_threaded_poll_lock(state.poll);
  // Over IPv4 alone. A browser's daemon asks for the type again and again, listing every
  // instance it already holds, and every other daemon looks each of them up among all it
  // holds: on a LAN of dozens of machines with several ports each, that is most of what
  // the daemons do, and browsing IPv6 too doubles it. An engine announces an IPv4 address,
  // so its daemon answers over IPv4; what is given up is a machine whose mDNS speaks IPv6
  // alone. A host name with only an IPv6 address is still resolved (over IPv4) to it.
  browse->browser = avahi_service_browser_new(
      state.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, split->first.c_str(), split->second.c_str(),
      static_cast<AvahiLookupFlags>(0), &State::on_browse, browse.get());
  const bool made = browse->browser != nullptr;
  const int error = made ? 0 : avahi_client_errno(state.client);
  if (made) {
    state.browses.push_back(std::move(browse));
  }
  avahi_threaded_poll_unlock(state.poll);
  if (!made) {
    return Error{"cannot browse " + std::string(service_type) + ": " + avahi_error_text(error)};
  }
  return std::move(channel.receiver);
}

Status AvahiDaemon::register_service(const ServiceAnnouncement& announcement) {
  State& state = *state_;
  if (state.stopped) {
    return Error{"the mDNS daemon has been shut down"};
  }
  if (!split_service_type(announcement.service_type)) {
    return Error{"not a service type: " + announcement.service_type};
  }
  AvahiAddress address{};
  if (avahi_address_parse(announcement.address.c_str(), AVAHI_PROTO_UNSPEC, &address) == nullptr) {
    return Error{"not an address: " + announcement.address};
  }

  avahi_threaded_poll_lock(state.poll);
  auto registration = std::make_unique<State::Registration>();
  registration->state = &state;
  registration->announcement = announcement;
  // A name the network already had is announced under the name chosen then.
  if (const std::string current = state.current_machine_name(announcement.machine_name);
      current != announcement.machine_name) {
    registration->announcement = with_machine_name(announcement, current);
  }
  const ServiceAnnouncement& published = registration->announcement;
  std::string failure;
  if (state.withdrawn) {
    // Avahi's host name is changing: announced with everything else once it is settled.
  } else if (const int address_error = state.ensure_address(published, address);
             address_error < 0) {
    failure = "cannot publish the address of " + without_final_dot(published.host_name) + ": " +
              avahi_error_text(address_error);
  } else if (const int error = State::publish_service(*registration); error < 0) {
    failure = "cannot register " + published.instance_name + ": " + avahi_error_text(error);
  }
  if (failure.empty()) {
    state.registrations.push_back(std::move(registration));
  } else if (registration->group != nullptr) {
    avahi_entry_group_free(registration->group);
  }
  avahi_threaded_poll_unlock(state.poll);
  if (!failure.empty()) {
    return Error{failure};
  }
  return {};
}

void AvahiDaemon::withdraw_service(std::string_view service_type, std::string_view port_name) {
  if (!state_ || state_->stopped) {
    return;  // nothing is announced any more
  }
  State& state = *state_;
  avahi_threaded_poll_lock(state.poll);
  // The host name's address record stays: it is this machine's, and other services may
  // point at it.
  std::erase_if(state.registrations, [&](const std::unique_ptr<State::Registration>& registration) {
    const ServiceAnnouncement& announcement = registration->announcement;
    if (announcement.service_type != service_type || announcement.port_name != port_name) {
      return false;
    }
    if (registration->group != nullptr) {
      // The daemon withdraws the group's records with goodbye packets.
      avahi_entry_group_free(registration->group);
    }
    return true;
  });
  avahi_threaded_poll_unlock(state.poll);
}

void AvahiDaemon::shutdown() {
  if (!state_ || state_->stopped) {
    return;
  }
  State& state = *state_;
  state.stopped = true;
  // Joins the poll thread: from here on this thread alone touches the state.
  avahi_threaded_poll_stop(state.poll);
  state.end_streams();
  state.browses.clear();  // the resolvers and timers of their instances with them
  // Frees every browser and entry group with it; the daemon withdraws the announcements
  // (goodbye packets) on its own time.
  avahi_client_free(state.client);
  state.client = nullptr;
  state.registrations.clear();
  state.address_records.clear();
  avahi_threaded_poll_free(state.poll);
  state.poll = nullptr;
}

}  // namespace quorvel
