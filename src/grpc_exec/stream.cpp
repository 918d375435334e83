// The raw streaming call that serves every method kind and reflection, on
// gRPC's core API and the engine's completion queue.
#include <grpc/byte_buffer.h>
#include <grpc/slice.h>
#include <grpcpp/support/time.h>
#include <grpcpp/test/channel_test_peer.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "grpc_exec/detail.h"
#include "text/ascii.h"

namespace corvantis::grpc_exec::detail {
namespace {

// The result borrows the slice's bytes and must not outlive it. The slice comes by reference
// because a short one holds its bytes inline, and a view into a by-value copy would dangle on
// return.
grpc::string_ref view(const grpc_slice& slice) {
  return grpc::string_ref(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slice)), GRPC_SLICE_LENGTH(slice));
}

Metadata to_map(const grpc_metadata_array& array) {
  Metadata map;
  for (std::size_t i = 0; i < array.count; ++i) map.emplace(view(array.metadata[i].key), view(array.metadata[i].value));
  return map;
}

grpc_byte_buffer* to_core_buffer(const std::string& bytes) {
  // The bytes are copied, so the string may be freed at once. The buffer takes its own reference
  // to the slice, which is why the local one is dropped; the caller destroys the buffer.
  grpc_slice slice = grpc_slice_from_copied_buffer(bytes.data(), bytes.size());
  grpc_byte_buffer* buffer = grpc_raw_byte_buffer_create(&slice, 1);
  grpc_slice_unref(slice);
  return buffer;
}

}  // namespace

gpr_timespec to_timespec(Deadline deadline) {
  // The largest deadline stands for none at all and becomes the core's infinite future.
  if (deadline == Deadline::max()) return gpr_inf_future(GPR_CLOCK_REALTIME);
  return grpc::TimePoint<Clock::time_point>(deadline).raw_time();
}

// The one accessor gRPC's C++ layer has for the core channel under it.
grpc_channel* core_channel(grpc::Channel& channel) { return grpc::testing::ChannelTestPeer(&channel).channel(); }

// Starts three separate batches, so that each can complete or be refused on its own: the status,
// the sending of our metadata, and the server's headers. Messages follow through send_all() and
// receive().
std::unique_ptr<CoreCall> CoreCall::start(grpc::Channel& channel, const std::string& path, Deadline deadline,
                                          const OutgoingMetadata& metadata) {
  std::unique_ptr<CoreCall> call(new CoreCall);
  grpc_slice method = grpc_slice_from_copied_buffer(path.data(), path.size());
  call->call_ = grpc_channel_create_call(core_channel(channel), nullptr, GRPC_PROPAGATE_DEFAULTS, completion_queue(), method, nullptr,
                                         to_timespec(deadline), nullptr);
  grpc_slice_unref(method);
  grpc_metadata_array_init(&call->headers_);
  grpc_metadata_array_init(&call->trailers_);
  for (const auto& [key, value] : metadata) {
    grpc_metadata entry{};
    entry.key = grpc_slice_from_copied_buffer(key.data(), key.size());
    entry.value = grpc_slice_from_copied_buffer(value.data(), value.size());
    // The slices stay owned by the call until its destructor, since the send batch points into
    // this vector. Nothing may be added to it once that batch is set up.
    call->sent_metadata_.push_back(entry);
  }

  grpc_op send{};
  send.op = GRPC_OP_SEND_INITIAL_METADATA;
  send.data.send_initial_metadata.count = call->sent_metadata_.size();
  send.data.send_initial_metadata.metadata = call->sent_metadata_.data();
  grpc_op headers{};
  headers.op = GRPC_OP_RECV_INITIAL_METADATA;
  headers.data.recv_initial_metadata.recv_initial_metadata = &call->headers_;
  grpc_op status{};
  status.op = GRPC_OP_RECV_STATUS_ON_CLIENT;
  status.data.recv_status_on_client.trailing_metadata = &call->trailers_;
  status.data.recv_status_on_client.status = &call->status_code_;
  status.data.recv_status_on_client.status_details = &call->status_details_;
  // The core answers a batch it refuses (metadata it cannot carry) with a
  // status of its own on the status batch, which always runs.
  auto signal = [](std::shared_ptr<Wake> wake) { return [wake](bool) { wake->signal(); }; };
  // A refused batch never runs its callback, so the wake is signalled by hand here and for the
  // headers below; otherwise finish() would wait forever.
  if (!call->run(&status, 1, signal(call->status_done_))) call->status_done_->signal();
  if (!call->run(&send, 1, {})) call->cancel();
  if (!call->run(&headers, 1, signal(call->headers_done_))) call->headers_done_->signal();
  return call;
}

// Batches still under way write into this object's fields, so the call is cancelled to end them
// soon, and nothing is released until the last has settled.
CoreCall::~CoreCall() {
  if (call_ == nullptr) return;
  cancel();
  std::shared_ptr<Wake> idle;
  {
    std::lock_guard lock(mutex_);
    // Checked and set under the lock that settled() takes: either the count is already zero, or
    // the last batch to settle finds this wake and signals it.
    if (pending_ > 0) idle = idle_ = std::make_shared<Wake>();
  }
  if (idle) idle->wait();
  if (received_ != nullptr) grpc_byte_buffer_destroy(received_);
  grpc_metadata_array_destroy(&headers_);
  grpc_metadata_array_destroy(&trailers_);
  grpc_slice_unref(status_details_);
  for (auto& entry : sent_metadata_) {
    grpc_slice_unref(entry.key);
    grpc_slice_unref(entry.value);
  }
  grpc_call_unref(call_);
}

// Starts one batch and has `then` told how it ended. On false `then` never runs, so the caller
// must release what it would have released. The ops may live on the caller's stack, but what they
// point to must last until completion.
bool CoreCall::run(const grpc_op* ops, std::size_t count, std::function<void(bool)> then) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the start, because the completion may run on another thread before
    // grpc_call_start_batch returns.
    ++pending_;
  }
  void* tag = completion_tag([this, then = std::move(then)](bool success) {
    // `then` runs while this batch still counts as pending. A batch it starts, as send_next()
    // does, is therefore counted before this one is taken off, and the count cannot touch zero
    // between them.
    if (then) then(success);
    settled();
  });
  if (grpc_call_start_batch(call_, ops, count, tag, nullptr) != GRPC_CALL_OK) {
    drop_completion_tag(tag);
    std::lock_guard lock(mutex_);
    --pending_;
    return false;
  }
  return true;
}

bool CoreCall::run_and_wait(const grpc_op* ops, std::size_t count) {
  // Both are shared with the callback, which may still be inside signal() when this function has
  // returned.
  auto wake = std::make_shared<Wake>();
  auto ok = std::make_shared<bool>(false);
  if (!run(ops, count, [wake, ok](bool success) {
        *ok = success;
        wake->signal();
      })) {
    return false;
  }
  wake->wait();
  return *ok;
}

void CoreCall::settled() {
  std::shared_ptr<Wake> idle;
  {
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) idle = idle_;
  }
  // Nothing of this call is touched after this: its owner may be waiting to free it.
  if (idle) idle->signal();
}

// Returns once the first batch is started; the rest go out from completions. Call it once per
// call, as the last batch closes the sending side.
void CoreCall::send_all(std::vector<std::string> messages) {
  outgoing_ = std::move(messages);
  next_outgoing_ = 0;
  send_next();
}

// One message per batch, the last with the close; each batch is started from
// the completion of the one before, so sends never overlap.
void CoreCall::send_next() {
  // With no messages the only batch is a bare close. One message gives a single batch of two ops;
  // two messages give a batch of one op, then one of two.
  grpc_op ops[2]{};
  std::size_t count = 0;
  grpc_byte_buffer* buffer = nullptr;
  if (next_outgoing_ < outgoing_.size()) {
    buffer = to_core_buffer(outgoing_[next_outgoing_]);
    // Frees the message's memory now that the buffer holds a copy, rather than keeping every sent
    // message until the call ends.
    std::string().swap(outgoing_[next_outgoing_]);
    ++next_outgoing_;
    ops[count].op = GRPC_OP_SEND_MESSAGE;
    ops[count++].data.send_message.send_message = buffer;
  }
  // Compared after the index has moved on: of two messages, the first gives 1 == 2, the second 2
  // == 2.
  const bool last = next_outgoing_ == outgoing_.size();
  if (last) ops[count++].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
  const bool started = run(ops, count, [this, buffer, last](bool ok) {
    if (buffer != nullptr) grpc_byte_buffer_destroy(buffer);
    // After a failed send the remaining messages are not tried; the reason is found in the call's
    // status.
    if (ok && !last) send_next();
  });
  // The dropped callback will not free the buffer, so it is freed here; exactly one of the two
  // places does so.
  if (!started && buffer != nullptr) grpc_byte_buffer_destroy(buffer);
}

// Blocks for the next message. An empty result means either the end of the stream or a failure,
// which finish() tells apart. Calls must not overlap, as they share `received_`.
std::optional<std::string> CoreCall::receive() {
  grpc_op op{};
  op.op = GRPC_OP_RECV_MESSAGE;
  op.data.recv_message.recv_message = &received_;
  if (!run_and_wait(&op, 1) || received_ == nullptr) return std::nullopt;
  // Only identity is accepted on our channels, so every message arrives as
  // its plain bytes.
  std::string message;
  const grpc_slice_buffer& slices = received_->data.raw.slice_buffer;
  message.reserve(slices.length);
  for (std::size_t i = 0; i < slices.count; ++i) {
    message.append(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slices.slices[i])),
                   GRPC_SLICE_LENGTH(slices.slices[i]));
  }
  grpc_byte_buffer_destroy(received_);
  // Cleared so that neither the destructor nor a later receive() takes the freed buffer for a
  // message.
  received_ = nullptr;
  return message;
}

void CoreCall::cancel() {
  if (!status_) grpc_call_cancel(call_, nullptr);
}

// Blocks until the call has ended, then keeps the status, so later calls return the same object at
// once. The reference is good as long as the call lives.
const CallStatus& CoreCall::finish() {
  if (status_) return *status_;
  status_done_->wait();
  headers_done_->wait();
  CallStatus status;
  // Copied as bytes: the core stores whatever number the server sent in its
  // enum, and reading it through the enum type would be undefined.
  int raw = 0;
  static_assert(sizeof(raw) == sizeof(status_code_));
  std::memcpy(&raw, &status_code_, sizeof(raw));
  status.code = raw;
  const auto details = view(status_details_);
  status.message.assign(details.data(), details.size());
  status.trailers = to_map(trailers_);
  status_ = std::move(status);
  return *status_;
}

// Blocks until the headers batch is over. If it was refused, the array is still as initialised and
// the map is empty.
Metadata CoreCall::headers() {
  headers_done_->wait();
  return to_map(headers_);
}

grpc::StatusCode known_code(long long code) {
  if (code < 0 || code > 16) return grpc::StatusCode::UNKNOWN;
  return static_cast<grpc::StatusCode>(code);
}

grpc::Status too_large(std::uint64_t found, std::uint64_t limit) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "Error, decoded message length too large: found " +
                                                          std::to_string(found) + " bytes, the limit is: " +
                                                          std::to_string(limit) + " bytes");
}

int channel_receive_limit(std::uint64_t max_receive_bytes) {
  // Capped before the one is added, so the sum fits an int: 4096 gives 4097, and anything from
  // INT_MAX - 1 up gives INT_MAX.
  return static_cast<int>(std::min<std::uint64_t>(max_receive_bytes, INT_MAX - 1) + 1);
}

// Rewords the channel's refusal of a large message with the caller's `limit`. With limit 4096 and
// channel limit 4097, "(5000 vs. 4097)" becomes found 5000, limit 4096. A status that does not
// match comes back unchanged.
grpc::Status size_status(const grpc::Status& status, std::uint64_t limit, std::optional<int> channel_limit) {
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return status;
  // gRPC's own text: "Received message larger than max (FOUND vs. LIMIT)".
  constexpr std::string_view lead = "Received message larger than max (";
  constexpr std::string_view between = " vs. ";
  const std::string& message = status.error_message();
  auto at = message.find(lead);
  if (at == std::string::npos) return status;
  // Reads digits from `i` and leaves it just past them. Nineteen digits at most always fit 64
  // bits, so the value cannot overflow.
  auto number = [&](std::size_t& i) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto start = i;
    for (; i < message.size() && text::ascii::is_digit(message[i]) && i - start < 19; ++i) {
      value = value * 10 + static_cast<std::uint64_t>(message[i] - '0');
    }
    if (i == start) return std::nullopt;
    return value;
  };
  auto i = at + lead.size();
  auto found = number(i);
  if (!found) return status;
  if (channel_limit) {
    if (message.compare(i, between.size(), between) != 0) return status;
    i += between.size();
    auto named = number(i);
    // A text that names another limit did not come from this channel's setting and is passed on as
    // it is.
    if (!named || *named != static_cast<std::uint64_t>(*channel_limit)) return status;
  }
  return too_large(*found, limit);
}

std::optional<std::string> not_ready(grpc::Channel& channel) {
  // False asks for the state without starting a connection. Idle and connecting channels also give
  // an empty result, so that does not mean the channel is connected.
  switch (channel.GetState(false)) {
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "the connection failed";
    case GRPC_CHANNEL_SHUTDOWN:
      return "the channel was shut down";
    default:
      return std::nullopt;
  }
}

}  // namespace corvantis::grpc_exec::detail
