// Streamed media uploads: PUT "/media/<sha256>" takes its connection over and streams the body,
// at most 16 GiB, into the media store's incoming folder while it is hashed; the file lands under
// its name only when the bytes hash to it. Never more than the bytes that came with the head plus
// one receive of 4 MiB are in memory. One upload per connection; every answer closes it.
//
// An upload that is cut off, fails, sends nothing for 60 s or sends slower than the minimum rate of
// ControlLimits is aborted: no file stays and the
// connection is cancelled without an answer.
//
// Thread rules: the connection's strand receives, one receive at a time; the upload's own serial
// queue ("com.quenfold.display.upload") writes, hashes, lands or aborts it in the order received,
// with at most two chunks waiting for it (the next receive waits meanwhile), so neither the pool
// threads nor the render thread ever wait on the disk. The media store guards itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarvel {

class ControlConnection;
class MediaStore;
struct HTTPHead;

inline constexpr int64_t kLargestUpload = int64_t(1) << 34;
inline constexpr double kUploadStallSeconds = 60;

void receiveMedia(const std::shared_ptr<MediaStore>& store, const std::shared_ptr<ControlConnection>& connection,
                  const HTTPHead& head, std::string leftover);

}  // namespace tarvel
