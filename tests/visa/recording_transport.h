// A transport that keeps every write call as the session layer made it
// (pieces, bytes, END flag), for what the wire cannot show; one of the
// calls may fail on demand.
#ifndef BENCHFW_TESTS_VISA_RECORDING_TRANSPORT_H
#define BENCHFW_TESTS_VISA_RECORDING_TRANSPORT_H

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/session.h"
#include "transports/transport.h"

namespace benchfw::test {

struct WriteCall {
  std::vector<visa::ConstBuffer> parts;
  std::string bytes;
  bool end = false;
};

// A write call that fails: the device took the first `taken` bytes of it.
struct WriteFailure {
  std::size_t call;  // counted from 0
  ViStatus status;
  std::size_t taken;
};

class RecordingTransport final : public visa::Transport {
 public:
  explicit RecordingTransport(std::vector<WriteCall>* calls,
                              std::optional<WriteFailure> failure = std::nullopt)
      : calls_(calls), failure_(failure) {}

  ViStatus write(const visa::ConstBuffer* parts, std::size_t count, bool end, ViUInt32,
                 std::size_t* sent) override {
    WriteCall call{{parts, parts + count}, {}, end};
    for (std::size_t i = 0; i < count; ++i) {
      call.bytes.append(reinterpret_cast<const char*>(parts[i].data), parts[i].size);
    }
    const bool fails = failure_ && failure_->call == calls_->size();
    *sent = fails ? std::min(failure_->taken, call.bytes.size()) : call.bytes.size();
    calls_->push_back(std::move(call));
    return fails ? failure_->status : VI_SUCCESS;
  }
  ViStatus read(unsigned char*, std::size_t, std::size_t* got, bool*, ViUInt32) override {
    *got = 0;
    return VI_ERROR_TMO;
  }
  ViStatus readStb(ViUInt16*, ViUInt32) override { return VI_ERROR_NSUP_OPER; }
  ViStatus clear(ViUInt32) override { return VI_SUCCESS; }
  void cancel() override {}

 private:
  std::vector<WriteCall>* calls_;
  std::optional<WriteFailure> failure_;
};

inline std::unique_ptr<visa::Session> recordingSession(
    std::vector<WriteCall>* calls, std::optional<WriteFailure> failure = std::nullopt) {
  return std::make_unique<visa::Session>(std::make_unique<RecordingTransport>(calls, failure),
                                         visa::ResourceName{}, VI_NO_LOCK);
}

}  // namespace benchfw::test

#endif
