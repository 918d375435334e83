// Targets, TLS choices and the one channel of each call or inspection.
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>
#include <google/protobuf/stubs/logging.h>

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/crypto.h"
#include "base/timeouts.h"
#include "grpc_exec/detail.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvantis::grpc_exec {
namespace detail {
namespace {

// gRPC and protobuf write their diagnostics to standard error; a desktop
// program must not. The resolver choice is read when gRPC first starts, so
// this runs before main.
void quiet_grpc(gpr_log_func_args*) {}
void quiet_protobuf(google::protobuf::LogLevel, const char*, int, const std::string&) {}

struct ProcessSetup {
  ProcessSetup() {
    setenv("GRPC_DNS_RESOLVER", "native", 0);
    gpr_set_log_function(quiet_grpc);
    google::protobuf::SetLogHandler(quiet_protobuf);
  }
};
const ProcessSetup process_setup;

// The system certificate store, as Debian's ca-certificates keeps it.
constexpr const char* system_roots_path = "/etc/ssl/certs/ca-certificates.crt";

Result<std::uint16_t> parse_port(std::string_view text, std::string_view raw_target) {
  auto bad = [&] { return fail("Invalid gRPC port in " + text::quoted(raw_target)); };
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return bad();
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad();
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return bad();
  }
  return static_cast<std::uint16_t>(value);
}

std::string strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

bool is_ip_address(const std::string& name) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// What an authority may hold besides a bracketed address: unreserved,
// percent-encoded and sub-delimiter characters.
bool is_authority_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(text::ascii::hex_value(c) >= 0 || c == ':' || c == '.' || c == '%')) return false;
    }
    return true;
  }
  for (unsigned char c : host) {
    if (text::ascii::is_alnum(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

Result<std::string> read_system_roots() {
  std::ifstream in(system_roots_path, std::ios::binary);
  if (!in) return fail(std::string("Could not load the system certificates: cannot read ") + system_roots_path);
  std::ostringstream content;
  content << in.rdbuf();
  if (content.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return fail(std::string("Could not load the system certificates: no certificate in ") + system_roots_path);
  }
  return content.str();
}

Result<std::shared_ptr<grpc::ChannelCredentials>> tls_credentials(bool skip_verification) {
  grpc::experimental::TlsChannelCredentialsOptions options;
  if (skip_verification) {
    options.set_verify_server_certs(false);
    options.set_check_call_host(false);
    options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  } else {
    auto roots = read_system_roots();
    if (!roots) return std::move(roots).failure();
    options.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(*roots));
    options.watch_root_certs();
    options.set_verify_server_certs(true);
    options.set_certificate_verifier(std::make_shared<grpc::experimental::HostNameCertificateVerifier>());
  }
  auto credentials = grpc::experimental::TlsCredentials(options);
  if (!credentials) return fail("Could not load the system certificates: the TLS configuration was refused");
  return credentials;
}

// gRPC keeps the reason a connection failed inside its load balancer; a call
// that does not wait for readiness is failed with exactly that reason.
std::string connection_error(grpc::Channel& channel) {
  auto call = CoreCall::start(channel, "/corvantis.ConnectionProbe/Probe", Clock::now() + std::chrono::seconds(5), {});
  call->send_all({""});
  const CallStatus& status = call->finish();
  if (status.code == static_cast<int>(grpc::StatusCode::UNAVAILABLE) && !status.message.empty()) {
    return text::lossy_utf8(status.message);
  }
  return "the connection failed";
}

// Waits, parked, until the channel leaves `state` or the deadline passes.
bool wait_for_state_change(grpc::Channel& channel, grpc_connectivity_state state, Deadline deadline) {
  auto wake = std::make_shared<Wake>();
  auto changed = std::make_shared<bool>(false);
  void* tag = completion_tag([wake, changed](bool ok) {
    *changed = ok;
    wake->signal();
  });
  grpc_channel_watch_connectivity_state(core_channel(channel), state, to_timespec(deadline), completion_queue(), tag);
  wake->wait();
  return *changed;
}

}  // namespace

Deadline deadline_after(std::chrono::milliseconds d) {
  auto now = Clock::now();
  // Anything beyond a century is as good as no deadline.
  if (d > std::chrono::hours(24 * 365 * 100)) return Deadline::max();
  return corvantis::deadline_after<Clock>(now, static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0)))
      .value_or(Deadline::max());
}

bool passed(Deadline deadline) { return deadline != Deadline::max() && Clock::now() >= deadline; }

std::uint64_t max_message_bytes(std::uint64_t mebibytes) {
  if (mebibytes == 0) return default_max_message_bytes;
  if (mebibytes > (std::numeric_limits<std::uint64_t>::max() >> 20)) return std::numeric_limits<std::uint64_t>::max();
  return mebibytes << 20;
}

Result<Target> parse_target(std::string_view raw) {
  std::string_view text = text::trim(raw);
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  text = text.substr(0, text.find('/'));
  if (text.empty()) return fail("The gRPC target is required");
  Target target;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("Invalid gRPC target " + text::quoted(raw));
    target.host = std::string(text.substr(0, close + 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') {
      auto port = parse_port(rest.substr(1), raw);
      if (!port) return std::move(port).failure();
      target.port = *port;
    }
    return target;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    target.host = std::string(text);
    return target;
  }
  target.host = std::string(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1), raw);
  if (!port) return std::move(port).failure();
  target.port = *port;
  return target;
}

bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    auto label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (!(text::ascii::is_alnum(c) || c == '-' || c == '_')) return false;
    }
    start = end + 1;
  }
  return true;
}

Result<std::shared_ptr<grpc::Channel>> connect_with(std::string_view raw_target, bool plaintext,
                                                    bool skip_tls_verification, std::string_view tls_server_name,
                                                    std::chrono::milliseconds timeout, const ConnectOptions& options) {
  start_grpc();
  install_crypto_provider();
  auto target = parse_target(raw_target);
  if (!target) return std::move(target).failure();
  if (!is_authority_host(target->host)) {
    return fail("Invalid gRPC target " + text::quoted(raw_target) + ": invalid character in the host");
  }
  const std::string endpoint = target->host + ":" + std::to_string(target->port);
  // An address needs no resolver, and gRPC's resolver runs on threads that
  // grow with the calls waiting on it.
  std::string uri = "dns:///" + endpoint;
  const std::string bare_host = strip_brackets(target->host);
  unsigned char address[sizeof(in6_addr)];
  if (inet_pton(AF_INET, bare_host.c_str(), address) == 1) uri = "ipv4:" + endpoint;
  if (inet_pton(AF_INET6, bare_host.c_str(), address) == 1) uri = "ipv6:[" + bare_host + "]:" + std::to_string(target->port);

  grpc::ChannelArguments args;
  // Each call has its own connection: no subchannel is shared between channels.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, channel_receive_limit(options.max_receive_bytes));
  args.SetInt(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1);
  // Only identity is offered and taken: gRPC inflates a compressed message
  // whole before it looks at the size limit, so a server that compresses
  // unasked is refused before anything is inflated.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, max_metadata_bytes);
  // gRPC writes the user-agent header itself: the request's entry leads it.
  if (!options.user_agent.empty()) args.SetUserAgentPrefix(options.user_agent);

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (plaintext) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    std::string name(text::trim(tls_server_name));
    if (name.empty()) name = strip_brackets(target->host);
    if (!is_ip_address(name) && !is_dns_name(name)) return fail("Invalid TLS server name " + text::quoted(name));
    auto tls = tls_credentials(skip_tls_verification);
    if (!tls) return std::move(tls).failure();
    credentials = *tls;
    args.SetSslTargetNameOverride(name);
  }

  const Deadline deadline = deadline_after(timeout);
  auto failed = [&](const std::string& cause) {
    return fail("Could not connect to the gRPC target " + std::string(raw_target) + ": " + error_chain({cause}));
  };
  // A first attempt can fail for a reason that does not last (the peer busy
  // accepting, a reset during the handshake); one more on a fresh channel
  // tells that apart from a target that is really unreachable.
  std::string cause;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto channel = grpc::CreateCustomChannel(uri, credentials, args);
    auto state = channel->GetState(true);
    while (state != GRPC_CHANNEL_READY && state != GRPC_CHANNEL_TRANSIENT_FAILURE) {
      if (state == GRPC_CHANNEL_SHUTDOWN) return failed("the channel was shut down");
      if (!wait_for_state_change(*channel, state, deadline)) return failed("the connection attempt timed out");
      state = channel->GetState(true);
    }
    if (state == GRPC_CHANNEL_READY) return channel;
    cause = connection_error(*channel);
    // The probe may find the channel connected after all.
    if (channel->GetState(false) == GRPC_CHANNEL_READY) return channel;
    if (passed(deadline)) break;
  }
  return failed(cause);
}

}  // namespace detail

std::chrono::milliseconds effective_timeout(std::uint64_t timeout_ms) {
  if (timeout_ms == 0) return std::chrono::milliseconds(kDefaultTimeoutMs);
  // Saturate instead of wrapping the signed duration.
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(timeout_ms, most)));
}

Result<std::shared_ptr<grpc::Channel>> connect(std::string_view target, bool plaintext, bool skip_tls_verification,
                                               std::string_view tls_server_name, std::chrono::milliseconds timeout) {
  return detail::connect_with(target, plaintext, skip_tls_verification, tls_server_name, timeout, {});
}

std::string error_chain(const std::vector<std::string>& chain) {
  std::string text;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) text += ": ";
    text += chain[i];
  }
  return text;
}

}  // namespace corvantis::grpc_exec
