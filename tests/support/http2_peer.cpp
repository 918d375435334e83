/*
 * Accepts HTTP/2 connections on a loopback port and lets a test's callback write each answer frame
 * by frame. The accept loop gives each connection a reading thread, which acknowledges settings
 * and pings, decodes request headers and starts a further thread for each new stream's callback.
 * Those threads write through one shared connection, whose mutex keeps frames whole. On
 * destruction sockets are shut down first, then threads joined, and only then descriptors closed.
 * The free functions build header blocks, gRPC messages and gzip data for the callbacks.
 */
#include "support/http2_peer.h"

#include <sys/socket.h>
#include <unistd.h>
#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <map>

#include <set>
#include <stdexcept>

#include "support/ports.h"

namespace corvantis::test {
namespace {

enum FrameType : std::uint8_t { data_frame = 0, headers_frame = 1, settings_frame = 4, ping_frame = 6, continuation_frame = 9 };
constexpr std::uint8_t ack = 0x1;
// This flag and the next announce extra bytes around the header block, which serve strips before
// decoding.
constexpr std::uint8_t padded = 0x8;
constexpr std::uint8_t priority = 0x20;

// One connection's decoder: its dynamic table spans every header block.
class HpackReader {
 public:
  HpackReader() { nghttp2_hd_inflate_new(&inflater_); }
  ~HpackReader() { nghttp2_hd_inflate_del(inflater_); }
  // Returns the fields decoded up to the end of the block, or up to the first error. Blocks must
  // come in the order of arrival, since each may change the table that the next relies on.
  HeaderFields read(const std::string& block) {
    HeaderFields fields;
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv field;
      int flags = 0;
      auto used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
      if (used < 0) break;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        // Copied at once, because the field points into memory of the inflater that the next call
        // may reuse.
        fields.emplace_back(std::string(reinterpret_cast<char*>(field.name), field.namelen),
                            std::string(reinterpret_cast<char*>(field.value), field.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        // Makes the inflater ready for the next block while keeping its table.
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      // No input used and no field given means no progress, and the loop would otherwise never
      // end.
      if (used == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
    }
    return fields;
  }

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// Writes an HPACK integer: values below the prefix's maximum fit the first byte, larger ones go on
// in groups of seven bits, lowest first. With a 7-bit prefix 300 gives 7f, then 173 is left, which
// becomes ad 01.
void put_integer(std::string& out, std::uint64_t value, int prefix_bits, std::uint8_t first) {
  const std::uint64_t most = (1u << prefix_bits) - 1;
  if (value < most) {
    out += static_cast<char>(first | value);
    return;
  }
  out += static_cast<char>(first | most);
  value -= most;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void put_string(std::string& out, std::string_view text) {
  // The clear top bit marks the text as plain, not Huffman coded.
  put_integer(out, text.size(), 7, 0);
  out += text;
}

// Succeeds only with all the bytes; a close or an error partway gives false.
bool read_all(int fd, char* into, std::size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, into, size, 0);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct Http2Stream::Connection {
  int fd = -1;
  std::mutex write;

  bool frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string bytes;
    bytes.reserve(9 + payload.size());
    const auto size = static_cast<std::uint32_t>(payload.size());
    bytes += static_cast<char>(size >> 16);
    bytes += static_cast<char>(size >> 8);
    bytes += static_cast<char>(size);
    bytes += static_cast<char>(type);
    bytes += static_cast<char>(flags);
    // The top bit of the stream number is reserved and sent as zero.
    for (int shift : {24, 16, 8, 0}) bytes += static_cast<char>((stream >> shift) & (shift == 24 ? 0x7f : 0xff));
    bytes += payload;
    // Held until the whole frame is out, since send may take only part of it and another answer's
    // bytes must not land in between.
    std::lock_guard lock(write);
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// Uses no table entries and adds none, so blocks from several answering threads can be decoded in
// whatever order they leave.
std::string hpack(const HeaderFields& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\0';  // literal without indexing, new name
    put_string(block, name);
    put_string(block, value);
  }
  return block;
}

// Puts a flag byte and a four-byte length, highest byte first, before the bytes: five plain bytes
// get 00 00 00 00 05. The compressed argument only sets the flag; the caller compresses.
std::string grpc_message(std::string_view bytes, bool compressed) {
  std::string out;
  out += static_cast<char>(compressed ? 1 : 0);
  const auto size = static_cast<std::uint32_t>(bytes.size());
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((size >> shift) & 0xff);
  out += bytes;
  return out;
}

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper.
  if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  // The bound leaves room for the whole result, so one deflate call can finish it.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

bool Http2Stream::frame(std::uint8_t type, std::uint8_t flags, std::string_view payload) {
  return connection_->frame(type, flags, id_, payload);
}

bool Http2Stream::headers(const HeaderFields& fields, std::uint8_t flags) {
  return headers_block(hpack(fields), flags);
}

bool Http2Stream::headers_block(std::string_view block, std::uint8_t flags) {
  return frame(headers_frame, flags, block);
}

bool Http2Stream::continuation(std::string_view block, std::uint8_t flags) {
  return frame(continuation_frame, flags, block);
}

bool Http2Stream::data(std::string_view bytes, std::uint8_t flags) {
  // Within the default largest frame.
  constexpr std::size_t most = 16384;
  // Runs at least once, so empty data still sends a frame that can carry the flags.
  do {
    auto piece = bytes.substr(0, most);
    bytes.remove_prefix(piece.size());
    // The flags go on the last piece only: 40000 bytes leave as 16384, 16384 and 7232, and an end
    // of stream on an earlier piece would cut off the rest.
    if (!frame(data_frame, bytes.empty() ? flags : 0, piece)) return false;
  } while (!bytes.empty());
  return true;
}

bool Http2Stream::grpc_head(const HeaderFields& extra) {
  HeaderFields fields = {{":status", "200"}, {"content-type", "application/grpc"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return headers(fields);
}

RawHttp2Peer::RawHttp2Peer(Answer answer) : answer_(std::move(answer)) {
  // The socket listens and the port is known before the thread starts, so a client can connect
  // once the constructor returns.
  listener_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttp2Peer::~RawHttp2Peer() {
  stopping_ = true;
  // Wakes the blocked accept; stopping_ is already set, so the loop ends.
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) shutdown(connection->fd, SHUT_RDWR);
  }
  // Repeats because a reading thread may add an answer thread while it is being joined. The list
  // is swapped out first, since joining under the mutex would block a thread that needs it.
  for (;;) {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& thread : threads) thread.join();
  }
  // Closed last, so that no thread can write to a descriptor number that has been given out again.
  for (auto& connection : connections_) close(connection->fd);
}

void RawHttp2Peer::accept_loop() {
  while (!stopping_) {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    auto connection = std::make_shared<Http2Stream::Connection>();
    connection->fd = fd;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    connections_.push_back(connection);
    threads_.emplace_back([this, connection] { serve(connection); });
  }
}

void RawHttp2Peer::serve(std::shared_ptr<Http2Stream::Connection> connection) {
  char preface[24];
  // The client's 24-byte preface is read to get past it, not compared.
  if (!connection->frame(settings_frame, 0, 0, "") || !read_all(connection->fd, preface, sizeof(preface))) return;
  std::set<std::uint32_t> streams;
  std::map<std::uint32_t, std::string> blocks;  // header blocks still open
  HpackReader reader;
  for (;;) {
    unsigned char head[9];
    if (!read_all(connection->fd, reinterpret_cast<char*>(head), sizeof(head))) break;
    const std::size_t size = (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
    const std::uint8_t type = head[3];
    const std::uint8_t flags = head[4];
    const std::uint32_t stream = ((std::uint32_t{head[5]} & 0x7f) << 24) | (std::uint32_t{head[6]} << 16) |
                                 (std::uint32_t{head[7]} << 8) | head[8];
    std::string payload(size, '\0');
    if (size > 0 && !read_all(connection->fd, payload.data(), size)) break;
    if (type == settings_frame && !(flags & ack)) {
      connection->frame(settings_frame, ack, 0, "");
    } else if (type == ping_frame && !(flags & ack)) {
      connection->frame(ping_frame, ack, 0, payload);
    } else if (type == headers_frame || type == continuation_frame) {
      std::string_view fragment = payload;
      // The first byte gives the length of the padding at the end; it is capped so that an
      // oversized count leaves an empty fragment.
      if (type == headers_frame && (flags & padded) && !fragment.empty()) {
        const std::size_t pad = static_cast<unsigned char>(fragment.front());
        fragment.remove_prefix(1);
        fragment.remove_suffix(std::min(pad, fragment.size()));
      }
      // The five priority bytes follow the pad length, so they are removed second.
      if (type == headers_frame && (flags & priority)) fragment.remove_prefix(std::min<std::size_t>(5, fragment.size()));
      blocks[stream] += fragment;
      if (!(flags & Http2Stream::end_headers)) continue;
      // Trailers are decoded too, although their fields are dropped, to keep the table in step.
      auto fields = reader.read(blocks[stream]);
      blocks.erase(stream);
      if (!streams.insert(stream).second) continue;  // the request's trailers
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // A thread of its own lets an answer wait while this loop goes on serving pings and other
      // streams.
      threads_.emplace_back([this, connection, stream, fields = std::move(fields)] {
        Http2Stream answer(connection, stream, fields);
        answer_(answer);
      });
    }
  }
  // Only shut down here, as answer threads may still hold the descriptor.
  shutdown(connection->fd, SHUT_RDWR);
}

}  // namespace corvantis::test
