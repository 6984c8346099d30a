// Our declaration of the DeckLink API against the vendor's published method order. The simulated
// driver is built from the same header, so a method in the wrong slot would work in every other
// test and call the wrong function on a real card; this test pins every slot instead.
//
// Under the Itanium C++ ABI a pointer to a virtual member function holds 1 + the method's byte
// offset in the vtable (and a this-adjustment of 0 here), so each method's slot can be read off
// its member pointer. A protected virtual destructor takes two slots (complete and deleting) where
// it is declared; a probe class deriving from an interface shows where the interface's own entries
// end, and so whether the destructor pair is there.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "decklink/bridge/DeckLinkAPI.hpp"

namespace tarvel::dl {
namespace {

template <class Member>
std::ptrdiff_t slotOf(Member member) {
  static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t), "an Itanium member function pointer");
  std::ptrdiff_t raw[2];
  std::memcpy(raw, &member, sizeof raw);
  EXPECT_EQ(raw[0] & 1, 1) << "not a virtual member";
  EXPECT_EQ(raw[1], 0) << "a this-adjustment: the interface isn't a primary base";
  return (raw[0] - 1) / std::ptrdiff_t(sizeof(void*));
}

// The first entry after everything `Interface` puts in its vtable.
template <class Interface>
struct After : Interface {
  virtual void probe() {}
};
template <class Interface>
std::ptrdiff_t endOf() {
  return slotOf(&After<Interface>::probe);
}

using Slots = std::vector<std::pair<std::string, std::ptrdiff_t>>;

// Placeholders only hold a slot; their name after "unused_" is the vendor's.
#define SLOT(Type, method)                 \
  std::pair<std::string, std::ptrdiff_t> { \
#method, slotOf(&Type::method)         \
  }

struct Interface {
  const char* name;
  std::ptrdiff_t first;                // the slot of its first own method (after what it derives from)
  std::vector<const char*> published;  // the vendor's order of its own methods, 15.3.1 generation
  bool destructor;                     // the vendor declares a protected virtual destructor after them
  Slots ours;                          // every method our header declares, with its slot
  std::ptrdiff_t end;                  // the slot after its own entries
};

TEST(DeckLinkAPILayoutTest, EverySlotStandsWhereTheVendorPutsIt) {
  constexpr std::ptrdiff_t kUnknown = 3;  // QueryInterface, AddRef, Release
  constexpr std::ptrdiff_t kFrameEnd = kUnknown + 7 + 2;
  const Interface interfaces[] = {
      {"IUnknown",
       0,
       {"QueryInterface", "AddRef", "Release"},
       false,
       {SLOT(IUnknown, QueryInterface), SLOT(IUnknown, AddRef), SLOT(IUnknown, Release)},
       endOf<IUnknown>()},
      {"IDeckLinkIterator", kUnknown, {"Next"}, false, {SLOT(IDeckLinkIterator, Next)}, endOf<IDeckLinkIterator>()},
      {"IDeckLinkAPIInformation",
       kUnknown,
       {"GetFlag", "GetInt", "GetFloat", "GetString"},
       true,
       {SLOT(IDeckLinkAPIInformation, unused_GetFlag), SLOT(IDeckLinkAPIInformation, GetInt),
        SLOT(IDeckLinkAPIInformation, unused_GetFloat), SLOT(IDeckLinkAPIInformation, GetString)},
       endOf<IDeckLinkAPIInformation>()},
      {"IDeckLink",
       kUnknown,
       {"GetModelName", "GetDisplayName"},
       true,
       {SLOT(IDeckLink, GetModelName), SLOT(IDeckLink, GetDisplayName)},
       endOf<IDeckLink>()},
      {"IDeckLinkProfileAttributes",
       kUnknown,
       {"GetFlag", "GetInt", "GetFloat", "GetString"},
       true,
       {SLOT(IDeckLinkProfileAttributes, GetFlag), SLOT(IDeckLinkProfileAttributes, GetInt),
        SLOT(IDeckLinkProfileAttributes, unused_GetFloat), SLOT(IDeckLinkProfileAttributes, GetString)},
       endOf<IDeckLinkProfileAttributes>()},
      {"IDeckLinkProfileIterator",
       kUnknown,
       {"Next"},
       true,
       {SLOT(IDeckLinkProfileIterator, Next)},
       endOf<IDeckLinkProfileIterator>()},
      {"IDeckLinkProfile",
       kUnknown,
       {"GetDevice", "IsActive", "SetActive", "GetPeers"},
       true,
       {SLOT(IDeckLinkProfile, unused_GetDevice), SLOT(IDeckLinkProfile, IsActive),
        SLOT(IDeckLinkProfile, unused_SetActive), SLOT(IDeckLinkProfile, unused_GetPeers)},
       endOf<IDeckLinkProfile>()},
      {"IDeckLinkProfileManager",
       kUnknown,
       {"GetProfiles", "GetProfile", "SetCallback"},
       true,
       {SLOT(IDeckLinkProfileManager, GetProfiles), SLOT(IDeckLinkProfileManager, unused_GetProfile),
        SLOT(IDeckLinkProfileManager, unused_SetCallback)},
       endOf<IDeckLinkProfileManager>()},
      {"IDeckLinkStatus",
       kUnknown,
       {"GetFlag", "GetInt", "GetFloat", "GetString", "GetBytes"},
       true,
       {SLOT(IDeckLinkStatus, unused_GetFlag), SLOT(IDeckLinkStatus, GetInt), SLOT(IDeckLinkStatus, unused_GetFloat),
        SLOT(IDeckLinkStatus, unused_GetString), SLOT(IDeckLinkStatus, unused_GetBytes)},
       endOf<IDeckLinkStatus>()},
      {"IDeckLinkDisplayMode",
       kUnknown,
       {"GetName", "GetDisplayMode", "GetWidth", "GetHeight", "GetFrameRate", "GetFieldDominance", "GetFlags"},
       true,
       {SLOT(IDeckLinkDisplayMode, unused_GetName), SLOT(IDeckLinkDisplayMode, GetDisplayMode),
        SLOT(IDeckLinkDisplayMode, GetWidth), SLOT(IDeckLinkDisplayMode, GetHeight),
        SLOT(IDeckLinkDisplayMode, GetFrameRate), SLOT(IDeckLinkDisplayMode, GetFieldDominance),
        SLOT(IDeckLinkDisplayMode, unused_GetFlags)},
       endOf<IDeckLinkDisplayMode>()},
      {"IDeckLinkVideoBuffer",
       kUnknown,
       {"GetBytes", "StartAccess", "EndAccess"},
       true,
       {SLOT(IDeckLinkVideoBuffer, GetBytes), SLOT(IDeckLinkVideoBuffer, StartAccess),
        SLOT(IDeckLinkVideoBuffer, EndAccess)},
       endOf<IDeckLinkVideoBuffer>()},
      // Since the 14.3 generation a frame's bytes are reached through IDeckLinkVideoBuffer, not here.
      {"IDeckLinkVideoFrame",
       kUnknown,
       {"GetWidth", "GetHeight", "GetRowBytes", "GetPixelFormat", "GetFlags", "GetTimecode", "GetAncillaryData"},
       true,
       {SLOT(IDeckLinkVideoFrame, GetWidth), SLOT(IDeckLinkVideoFrame, GetHeight),
        SLOT(IDeckLinkVideoFrame, GetRowBytes), SLOT(IDeckLinkVideoFrame, GetPixelFormat),
        SLOT(IDeckLinkVideoFrame, GetFlags), SLOT(IDeckLinkVideoFrame, unused_GetTimecode),
        SLOT(IDeckLinkVideoFrame, unused_GetAncillaryData)},
       endOf<IDeckLinkVideoFrame>()},
      // The two derived frames go on after the whole of IDeckLinkVideoFrame, its destructor pair included.
      {"IDeckLinkMutableVideoFrame",
       kFrameEnd,
       {"SetFlags", "SetTimecode", "SetTimecodeFromComponents", "SetAncillaryData", "SetTimecodeUserBits",
        "SetInterfaceProvider"},
       false,  // its destructor overrides the frame's: no slots of its own
       {SLOT(IDeckLinkMutableVideoFrame, unused_SetFlags), SLOT(IDeckLinkMutableVideoFrame, unused_SetTimecode),
        SLOT(IDeckLinkMutableVideoFrame, unused_SetTimecodeFromComponents),
        SLOT(IDeckLinkMutableVideoFrame, unused_SetAncillaryData),
        SLOT(IDeckLinkMutableVideoFrame, unused_SetTimecodeUserBits),
        SLOT(IDeckLinkMutableVideoFrame, unused_SetInterfaceProvider)},
       endOf<IDeckLinkMutableVideoFrame>()},
      {"IDeckLinkVideoInputFrame",
       kFrameEnd,
       {"GetStreamTime", "GetHardwareReferenceTimestamp"},
       false,
       {SLOT(IDeckLinkVideoInputFrame, unused_GetStreamTime),
        SLOT(IDeckLinkVideoInputFrame, unused_GetHardwareReferenceTimestamp)},
       endOf<IDeckLinkVideoInputFrame>()},
      {"IDeckLinkOutput",
       kUnknown,
       {"DoesSupportVideoMode",
        "GetDisplayMode",
        "GetDisplayModeIterator",
        "SetScreenPreviewCallback",
        "EnableVideoOutput",
        "DisableVideoOutput",
        "CreateVideoFrame",
        "CreateVideoFrameWithBuffer",
        "RowBytesForPixelFormat",
        "CreateAncillaryData",
        "DisplayVideoFrameSync",
        "ScheduleVideoFrame",
        "SetScheduledFrameCompletionCallback",
        "GetBufferedVideoFrameCount",
        "EnableAudioOutput",
        "DisableAudioOutput",
        "WriteAudioSamplesSync",
        "BeginAudioPreroll",
        "EndAudioPreroll",
        "ScheduleAudioSamples",
        "GetBufferedAudioSampleFrameCount",
        "FlushBufferedAudioSamples",
        "SetAudioCallback",
        "StartScheduledPlayback",
        "StopScheduledPlayback",
        "IsScheduledPlaybackRunning",
        "GetScheduledStreamTime",
        "GetReferenceStatus",
        "GetHardwareReferenceClock",
        "GetFrameCompletionReferenceTimestamp"},
       true,
       {SLOT(IDeckLinkOutput, DoesSupportVideoMode),
        SLOT(IDeckLinkOutput, unused_GetDisplayMode),
        SLOT(IDeckLinkOutput, unused_GetDisplayModeIterator),
        SLOT(IDeckLinkOutput, unused_SetScreenPreviewCallback),
        SLOT(IDeckLinkOutput, EnableVideoOutput),
        SLOT(IDeckLinkOutput, DisableVideoOutput),
        SLOT(IDeckLinkOutput, CreateVideoFrame),
        SLOT(IDeckLinkOutput, unused_CreateVideoFrameWithBuffer),
        SLOT(IDeckLinkOutput, RowBytesForPixelFormat),
        SLOT(IDeckLinkOutput, unused_CreateAncillaryData),
        SLOT(IDeckLinkOutput, unused_DisplayVideoFrameSync),
        SLOT(IDeckLinkOutput, ScheduleVideoFrame),
        SLOT(IDeckLinkOutput, SetScheduledFrameCompletionCallback),
        SLOT(IDeckLinkOutput, unused_GetBufferedVideoFrameCount),
        SLOT(IDeckLinkOutput, unused_EnableAudioOutput),
        SLOT(IDeckLinkOutput, unused_DisableAudioOutput),
        SLOT(IDeckLinkOutput, unused_WriteAudioSamplesSync),
        SLOT(IDeckLinkOutput, unused_BeginAudioPreroll),
        SLOT(IDeckLinkOutput, unused_EndAudioPreroll),
        SLOT(IDeckLinkOutput, unused_ScheduleAudioSamples),
        SLOT(IDeckLinkOutput, unused_GetBufferedAudioSampleFrameCount),
        SLOT(IDeckLinkOutput, unused_FlushBufferedAudioSamples),
        SLOT(IDeckLinkOutput, unused_SetAudioCallback),
        SLOT(IDeckLinkOutput, StartScheduledPlayback),
        SLOT(IDeckLinkOutput, StopScheduledPlayback),
        SLOT(IDeckLinkOutput, unused_IsScheduledPlaybackRunning),
        SLOT(IDeckLinkOutput, GetScheduledStreamTime),
        SLOT(IDeckLinkOutput, unused_GetReferenceStatus),
        SLOT(IDeckLinkOutput, unused_GetHardwareReferenceClock),
        SLOT(IDeckLinkOutput, unused_GetFrameCompletionReferenceTimestamp)},
       endOf<IDeckLinkOutput>()},
      {"IDeckLinkInput",
       kUnknown,
       {"DoesSupportVideoMode", "GetDisplayMode", "GetDisplayModeIterator", "SetScreenPreviewCallback",
        "EnableVideoInput", "EnableVideoInputWithAllocatorProvider", "DisableVideoInput", "GetAvailableVideoFrameCount",
        "EnableAudioInput", "DisableAudioInput", "GetAvailableAudioSampleFrameCount", "StartStreams", "StopStreams",
        "PauseStreams", "FlushStreams", "SetCallback", "GetHardwareReferenceClock"},
       true,
       {SLOT(IDeckLinkInput, DoesSupportVideoMode), SLOT(IDeckLinkInput, unused_GetDisplayMode),
        SLOT(IDeckLinkInput, unused_GetDisplayModeIterator), SLOT(IDeckLinkInput, unused_SetScreenPreviewCallback),
        SLOT(IDeckLinkInput, EnableVideoInput), SLOT(IDeckLinkInput, unused_EnableVideoInputWithAllocatorProvider),
        SLOT(IDeckLinkInput, DisableVideoInput), SLOT(IDeckLinkInput, unused_GetAvailableVideoFrameCount),
        SLOT(IDeckLinkInput, unused_EnableAudioInput), SLOT(IDeckLinkInput, unused_DisableAudioInput),
        SLOT(IDeckLinkInput, unused_GetAvailableAudioSampleFrameCount), SLOT(IDeckLinkInput, StartStreams),
        SLOT(IDeckLinkInput, StopStreams), SLOT(IDeckLinkInput, PauseStreams), SLOT(IDeckLinkInput, FlushStreams),
        SLOT(IDeckLinkInput, SetCallback), SLOT(IDeckLinkInput, unused_GetHardwareReferenceClock)},
       endOf<IDeckLinkInput>()},
      // The two the bridge implements: the driver calls into our vtables.
      {"IDeckLinkVideoOutputCallback",
       kUnknown,
       {"ScheduledFrameCompleted", "ScheduledPlaybackHasStopped"},
       true,
       {SLOT(IDeckLinkVideoOutputCallback, ScheduledFrameCompleted),
        SLOT(IDeckLinkVideoOutputCallback, ScheduledPlaybackHasStopped)},
       endOf<IDeckLinkVideoOutputCallback>()},
      {"IDeckLinkInputCallback",
       kUnknown,
       {"VideoInputFormatChanged", "VideoInputFrameArrived"},
       true,
       {SLOT(IDeckLinkInputCallback, VideoInputFormatChanged), SLOT(IDeckLinkInputCallback, VideoInputFrameArrived)},
       endOf<IDeckLinkInputCallback>()},
  };
  for (const Interface& i : interfaces) {
    SCOPED_TRACE(i.name);
    // Every published method has exactly one declaration of ours, in its slot.
    ASSERT_EQ(i.ours.size(), i.published.size());
    for (size_t n = 0; n < i.published.size(); ++n) {
      std::string name = i.ours[n].first;
      if (name.rfind("unused_", 0) == 0) name.erase(0, 7);
      EXPECT_EQ(name, i.published[n]);
      EXPECT_EQ(i.ours[n].second, i.first + std::ptrdiff_t(n)) << name;
    }
    EXPECT_EQ(i.end, i.first + std::ptrdiff_t(i.published.size()) + (i.destructor ? 2 : 0))
        << (i.destructor ? "the destructor pair isn't after the methods" : "a destructor pair the vendor lacks");
  }
}

#undef SLOT

}  // namespace
}  // namespace tarvel::dl
