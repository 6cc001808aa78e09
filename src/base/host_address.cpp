/*
 * Resolves host names to their first IPv4 and IPv6 addresses and finds the local IPv6 address the
 * system picks for a destination. It does this by connecting a socket and reading back its local
 * address. It also lists the host's non-zero interface addresses through getifaddrs, wrapped in
 * IfList.
 */
#include "base/host_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "base/clock.h"
#include "base/socket_io.h"

namespace {

constexpr char kIfListFailed[] = "getifaddrs function failed";

// Writes only when there is a buffer with room; snprintf truncates and always terminates.
void PutError(char* error_text, size_t error_size, const char* text) {
  if (error_text != nullptr && error_size > 0) {
    snprintf(error_text, error_size, "%s", text);
  }
}

// Owns the interface list from getifaddrs.
class IfList {
 public:
  // ok_ records whether getifaddrs succeeded. Only then is the list freed, and copying is deleted
  // so it is freed at most once.
  IfList() : ok_(getifaddrs(&list_) == 0) {}
  ~IfList() {
    if (ok_ && list_ != nullptr) freeifaddrs(list_);
  }
  IfList(const IfList&) = delete;
  IfList& operator=(const IfList&) = delete;

  bool ok() const { return ok_; }
  const struct ifaddrs* first() const { return ok_ ? list_ : nullptr; }

 private:
  // Declared before ok_, so it is set to null before the constructor's getifaddrs fills it. In the
  // other order the initializer would wipe the filled pointer.
  struct ifaddrs* list_ = nullptr;
  bool ok_;
};

}  // namespace

int ResolveHost(const char* host, uint32_t* ipv4, uint8_t* ipv6,
                uint16_t port) {
  // Zeroed first, so every return leaves outputs that were not found at zero.
  if (ipv4 != nullptr) *ipv4 = 0;
  if (ipv6 != nullptr) memset(ipv6, 0, kIPv6Bytes);
  if (host == nullptr) return kNetError;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  char service[8];
  // The largest port, 65535, is five digits plus the NUL, which fits in 8 bytes.
  snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
  struct addrinfo* list = nullptr;
  if (getaddrinfo(host, port != 0 ? service : nullptr, &hints, &list) != 0) {
    return kNetLookupFailed;
  }
  bool have4 = false;
  bool have6 = false;
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) continue;
    // Only the first entry of each family is kept, so getaddrinfo's order decides.
    if (ai->ai_family == AF_INET && !have4) {
      const auto* in = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
      if (ipv4 != nullptr) *ipv4 = ntohl(in->sin_addr.s_addr);
      have4 = true;
    } else if (ai->ai_family == AF_INET6 && !have6) {
      const auto* in6 =
          reinterpret_cast<const struct sockaddr_in6*>(ai->ai_addr);
      if (ipv6 != nullptr) memcpy(ipv6, in6->sin6_addr.s6_addr, kIPv6Bytes);
      have6 = true;
    }
  }
  if (list != nullptr) freeaddrinfo(list);
  if (have4 && have6) return kResolvedBoth;
  if (have4) return kResolvedIPv4;
  if (have6) return kResolvedIPv6;
  return kResolvedNone;
}

bool SourceAddress6(uint8_t* address, const char* host, uint16_t port) {
  if (address == nullptr) return false;
  memset(address, 0, kIPv6Bytes);
  uint8_t target[kIPv6Bytes];
  // Numeric IPv6 text is used as is. A name must resolve to an IPv6 address, so an IPv4-only name
  // fails.
  if (!ParseIPv6(host, target)) {
    uint32_t ip4 = 0;
    int found = ResolveHost(host, &ip4, target, port);
    if (found != kResolvedIPv6 && found != kResolvedBoth) return false;
  }
  int s = OpenSocket6(false);
  if (s < 0) return false;
  struct sockaddr_in6 in6;
  memset(&in6, 0, sizeof(in6));
  in6.sin6_family = AF_INET6;
  memcpy(in6.sin6_addr.s6_addr, target, kIPv6Bytes);
  in6.sin6_port = htons(port);
  // After connect, the system has chosen a local address for the route to target, and
  // LocalAddress6 reads it back.
  bool ok =
      connect(s, reinterpret_cast<struct sockaddr*>(&in6), sizeof(in6)) == 0 &&
      LocalAddress6(s, address, nullptr);
  CloseSocket(s);
  if (!ok) memset(address, 0, kIPv6Bytes);
  // An all-zero address counts as failure even when both calls succeeded.
  return ok && !IsZeroIPv6(address);
}

bool SourceAddress6Probe(uint8_t* address, uint16_t port) {
  if (address == nullptr) return false;
  uint32_t t1 = NowMs32();
  uint32_t t2 = NowMs32();
  uint32_t t3 = NowMs32();
  uint8_t target[kIPv6Bytes];
  MakeProbeAddress6(t1, t2, t3, target);
  char text[kIPv6TextSize];
  // The target goes through text form because SourceAddress6 takes a host string.
  if (FormatIPv6(target, text, sizeof(text)) < 0) return false;
  return SourceAddress6(address, text, port);
}

int InterfaceAddresses6(uint8_t (*addresses)[kIPv6Bytes], uint32_t* scope_ids,
                        char* error_text, size_t error_size) {
  // Emptied first so that a successful walk leaves no stale text.
  PutError(error_text, error_size, "");
  IfList list;
  if (!list.ok()) {
    PutError(error_text, error_size, kIfListFailed);
    return 0;
  }
  int count = 0;
  for (const struct ifaddrs* ifa = list.first();
       ifa != nullptr && count < kMaxInterfaceAddresses; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) {
      continue;
    }
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr);
    if (IsZeroIPv6(in6->sin6_addr.s6_addr)) continue;
    // With null outputs the walk still counts, so a caller can ask for the count alone.
    if (addresses != nullptr) {
      memcpy(addresses[count], in6->sin6_addr.s6_addr, kIPv6Bytes);
    }
    if (scope_ids != nullptr) scope_ids[count] = in6->sin6_scope_id;
    ++count;
  }
  return count;
}

int InterfaceAddresses4(uint32_t* addresses, char* error_text,
                        size_t error_size) {
  PutError(error_text, error_size, "");
  IfList list;
  if (!list.ok()) {
    PutError(error_text, error_size, kIfListFailed);
    return 0;
  }
  int count = 0;
  for (const struct ifaddrs* ifa = list.first();
       ifa != nullptr && count < kMaxInterfaceAddresses; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
    uint32_t ip = ntohl(in->sin_addr.s_addr);
    if (ip == 0) continue;
    if (addresses != nullptr) addresses[count] = ip;
    ++count;
  }
  return count;
}
