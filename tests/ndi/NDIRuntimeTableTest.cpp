// The vendor's layout as this program declares it, pinned for x86-64 with the figures of the
// published NDI 6 SDK headers: each member the bridge calls at its position in the runtime's table,
// and the size and field offsets of each record the bridge fills or reads. A slip here would make
// the bridge call the wrong function of a real runtime, which the simulated one can't show.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

#include "ndi/bridge/NDIRuntimeTable.h"

namespace tarvel::nditest {
namespace {

#if defined(__x86_64__)

struct Position {
  std::string name;
  size_t offset;
  size_t expected;
};

#define TABLE_SLOT(member, slot) \
  { #member, offsetof(TarvelNDITable, member), (slot)*8 }
#define FIELD(record, field, at) \
  { #record "." #field, offsetof(record, field), at }

TEST(NDIRuntimeTableLayout, MembersSitAtThePublishedPositions) {
  const Position members[] = {
      TABLE_SLOT(initialize, 0),
      TABLE_SLOT(version, 2),
      TABLE_SLOT(find_create_v2, 5),
      TABLE_SLOT(find_destroy, 6),
      TABLE_SLOT(send_create, 8),
      TABLE_SLOT(send_destroy, 9),
      TABLE_SLOT(send_get_no_connections, 17),
      TABLE_SLOT(recv_destroy, 23),
      TABLE_SLOT(recv_get_no_connections, 34),
      TABLE_SLOT(find_wait_for_sources, 42),
      TABLE_SLOT(find_get_current_sources, 43),
      TABLE_SLOT(recv_free_video_v2, 47),
      TABLE_SLOT(send_send_video_async_v2, 51),
      TABLE_SLOT(recv_create_v3, 84),
      TABLE_SLOT(send_get_source_name, 95),
      TABLE_SLOT(recv_capture_v3, 101),
  };
  for (const Position& p : members) EXPECT_EQ(p.offset, p.expected) << p.name;
  // Every slot is one pointer wide, and the table ends with the last member called.
  EXPECT_EQ(sizeof(void*), 8u);
  EXPECT_EQ(sizeof(TarvelNDITable), 102u * 8);

  // The list the bridge checks before calling anything: every member above but the version, at the
  // same offsets.
  const TarvelNDIMember needed[] = TARVEL_NDI_NEEDED_MEMBERS;
  std::set<std::string> listed;
  for (const TarvelNDIMember& member : needed) {
    listed.insert(member.name);
    bool known = false;
    for (const Position& p : members) {
      if (p.name != member.name) continue;
      known = true;
      EXPECT_EQ(member.offset, p.expected) << p.name;
    }
    EXPECT_TRUE(known) << member.name;
  }
  std::set<std::string> expected;
  for (const Position& p : members)
    if (p.name != "version") expected.insert(p.name);
  EXPECT_EQ(listed, expected);
}

TEST(NDIRuntimeTableLayout, RecordsHaveThePublishedSizesAndOffsets) {
  const Position sizes[] = {
      {"source", sizeof(TarvelNDISource), 16},
      {"video frame v2", sizeof(TarvelNDIVideoFrame), 72},
      {"send create", sizeof(TarvelNDISendCreate), 24},
      {"find create", sizeof(TarvelNDIFindCreate), 24},
      {"receive create v3", sizeof(TarvelNDIRecvCreate), 40},
  };
  for (const Position& p : sizes) EXPECT_EQ(p.offset, p.expected) << p.name;

  const Position fields[] = {
      FIELD(TarvelNDISource, p_ndi_name, 0),
      FIELD(TarvelNDISource, p_url_address, 8),
      FIELD(TarvelNDIVideoFrame, xres, 0),
      FIELD(TarvelNDIVideoFrame, yres, 4),
      FIELD(TarvelNDIVideoFrame, FourCC, 8),
      FIELD(TarvelNDIVideoFrame, frame_rate_N, 12),
      FIELD(TarvelNDIVideoFrame, frame_rate_D, 16),
      FIELD(TarvelNDIVideoFrame, picture_aspect_ratio, 20),
      FIELD(TarvelNDIVideoFrame, frame_format_type, 24),
      FIELD(TarvelNDIVideoFrame, timecode, 32),
      FIELD(TarvelNDIVideoFrame, p_data, 40),
      FIELD(TarvelNDIVideoFrame, line_stride_in_bytes, 48),
      FIELD(TarvelNDIVideoFrame, p_metadata, 56),
      FIELD(TarvelNDIVideoFrame, timestamp, 64),
      FIELD(TarvelNDISendCreate, p_ndi_name, 0),
      FIELD(TarvelNDISendCreate, p_groups, 8),
      FIELD(TarvelNDISendCreate, clock_video, 16),
      FIELD(TarvelNDISendCreate, clock_audio, 17),
      FIELD(TarvelNDIFindCreate, show_local_sources, 0),
      FIELD(TarvelNDIFindCreate, p_groups, 8),
      FIELD(TarvelNDIFindCreate, p_extra_ips, 16),
      FIELD(TarvelNDIRecvCreate, source_to_connect_to, 0),
      FIELD(TarvelNDIRecvCreate, color_format, 16),
      FIELD(TarvelNDIRecvCreate, bandwidth, 20),
      FIELD(TarvelNDIRecvCreate, allow_video_fields, 24),
      FIELD(TarvelNDIRecvCreate, p_ndi_recv_name, 32),
  };
  for (const Position& p : fields) EXPECT_EQ(p.offset, p.expected) << p.name;
}

#else

TEST(NDIRuntimeTableLayout, PinnedForX86_64Only) {
  GTEST_SKIP() << "the published figures pinned here are x86-64's";
}

#endif

}  // namespace
}  // namespace tarvel::nditest
