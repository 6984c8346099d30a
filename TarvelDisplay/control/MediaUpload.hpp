// Streamed media uploads: PUT "/media/<sha256>" takes its connection over and streams the body,
// at most 16 GiB, into the media store's incoming folder while it is hashed; the file lands under
// its name only when the bytes hash to it. Never more than two chunks of 2 MiB are in memory (more
// only when the bytes that came with the head were more). One upload per connection; every answer
// closes it.
//
// An upload that is cut off, fails, sends nothing for 60 s or sends slower than the minimum rate of
// ControlLimits is aborted: no file stays and the
// connection is cancelled without an answer.
//
// The server ends every upload before it stops (endAll): a writer holds its connection, which
// must not outlive the server's threads.
//
// Thread rules: the connection's strand receives, one receive at a time, straight into a chunk;
// the upload's own serial queue ("com.quenfold.display.upload") writes, hashes, lands or aborts
// it in the order received, one chunk at a time, while the next chunk fills (receives wait when it
// is full), so neither the server's threads nor the render thread ever wait on the disk. The media
// store guards itself. The ledger of uploads in progress has its own lock; endAll() is for the
// server's owner, while the server's threads run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvel {

class ControlConnection;
class MediaStore;
struct HTTPHead;

inline constexpr int64_t kLargestUpload = int64_t(1) << 34;

// The uploads of one control server.
class MediaUploads {
 public:
  MediaUploads();

  // Takes the connection of a PUT "/media/<name>" over once the gate let it through.
  void receive(const std::shared_ptr<MediaStore>& store, const std::shared_ptr<ControlConnection>& connection,
               const HTTPHead& head, std::string leftover);

  // Refuses new uploads (their connections are cancelled without an answer), cancels the
  // connections of those in progress and waits until each has ended: its writer let go of its
  // connection and its upload was landed or aborted. A writer stuck on a disk that no longer
  // answers is waited for `waitSeconds` at most: the uploads still open then are logged and left,
  // and the count of them is returned (0: every upload ended).
  std::size_t endAll(double waitSeconds);
  std::size_t inProgress() const;

  // Runs on an upload's writer queue before each chunk is written (tests: a disk that hangs).
  void setBeforeWriteForTesting(std::function<void()> hook);

  struct Ledger;

 private:
  std::shared_ptr<Ledger> ledger_;
};

}  // namespace tarvel
