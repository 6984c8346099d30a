// Where each DeckLink method the bridge calls or implements sits in its interface's vtable, and how
// many entries each interface adds, as slot numbers taken from the driver's published interface
// order. DeckLinkAPI.hpp declares the methods; these lists say where they must land, so the layout
// test can hold the declarations to them. Each list is an X-macro: X(interface, method, slot) and
// X(interface, first entry, entries).
//
// Thread rules: none; compile-time facts.
#pragma once

// IUnknown's three entries come first in every interface; a video frame's twelve come before the
// entries of the frames derived from it.
#define TARVEL_DL_BASE_ENTRIES 3
#define TARVEL_DL_FRAME_ENTRIES 12

#define TARVEL_DL_CALLED_SLOTS(X) \
  X(IUnknown, QueryInterface, 0) \
  X(IUnknown, AddRef, 1) \
  X(IUnknown, Release, 2) \
  X(IDeckLinkIterator, Next, 3) \
  X(IDeckLinkAPIInformation, GetInt, 4) \
  X(IDeckLinkAPIInformation, GetString, 6) \
  X(IDeckLink, GetModelName, 3) \
  X(IDeckLink, GetDisplayName, 4) \
  X(IDeckLinkProfileAttributes, GetFlag, 3) \
  X(IDeckLinkProfileAttributes, GetInt, 4) \
  X(IDeckLinkProfileAttributes, GetString, 6) \
  X(IDeckLinkProfileIterator, Next, 3) \
  X(IDeckLinkProfile, IsActive, 4) \
  X(IDeckLinkProfileManager, GetProfiles, 3) \
  X(IDeckLinkStatus, GetInt, 4) \
  X(IDeckLinkDisplayMode, GetDisplayMode, 4) \
  X(IDeckLinkDisplayMode, GetWidth, 5) \
  X(IDeckLinkDisplayMode, GetHeight, 6) \
  X(IDeckLinkDisplayMode, GetFrameRate, 7) \
  X(IDeckLinkDisplayMode, GetFieldDominance, 8) \
  X(IDeckLinkVideoBuffer, GetBytes, 3) \
  X(IDeckLinkVideoBuffer, StartAccess, 4) \
  X(IDeckLinkVideoBuffer, EndAccess, 5) \
  X(IDeckLinkVideoFrame, GetWidth, 3) \
  X(IDeckLinkVideoFrame, GetHeight, 4) \
  X(IDeckLinkVideoFrame, GetRowBytes, 5) \
  X(IDeckLinkVideoFrame, GetPixelFormat, 6) \
  X(IDeckLinkVideoFrame, GetFlags, 7) \
  X(IDeckLinkOutput, DoesSupportVideoMode, 3) \
  X(IDeckLinkOutput, EnableVideoOutput, 7) \
  X(IDeckLinkOutput, DisableVideoOutput, 8) \
  X(IDeckLinkOutput, CreateVideoFrame, 9) \
  X(IDeckLinkOutput, RowBytesForPixelFormat, 11) \
  X(IDeckLinkOutput, ScheduleVideoFrame, 14) \
  X(IDeckLinkOutput, SetScheduledFrameCompletionCallback, 15) \
  X(IDeckLinkOutput, StartScheduledPlayback, 26) \
  X(IDeckLinkOutput, StopScheduledPlayback, 27) \
  X(IDeckLinkOutput, GetScheduledStreamTime, 29) \
  X(IDeckLinkInput, DoesSupportVideoMode, 3) \
  X(IDeckLinkInput, EnableVideoInput, 7) \
  X(IDeckLinkInput, DisableVideoInput, 9) \
  X(IDeckLinkInput, StartStreams, 14) \
  X(IDeckLinkInput, StopStreams, 15) \
  X(IDeckLinkInput, PauseStreams, 16) \
  X(IDeckLinkInput, FlushStreams, 17) \
  X(IDeckLinkInput, SetCallback, 18) \
  X(IDeckLinkVideoOutputCallback, ScheduledFrameCompleted, 3) \
  X(IDeckLinkVideoOutputCallback, ScheduledPlaybackHasStopped, 4) \
  X(IDeckLinkInputCallback, VideoInputFormatChanged, 3) \
  X(IDeckLinkInputCallback, VideoInputFrameArrived, 4)

#define TARVEL_DL_INTERFACE_EXTENTS(X) \
  X(IUnknown, 0, 3) \
  X(IDeckLinkIterator, TARVEL_DL_BASE_ENTRIES, 1) \
  X(IDeckLinkAPIInformation, TARVEL_DL_BASE_ENTRIES, 6) \
  X(IDeckLink, TARVEL_DL_BASE_ENTRIES, 4) \
  X(IDeckLinkProfileAttributes, TARVEL_DL_BASE_ENTRIES, 6) \
  X(IDeckLinkProfileIterator, TARVEL_DL_BASE_ENTRIES, 3) \
  X(IDeckLinkProfile, TARVEL_DL_BASE_ENTRIES, 6) \
  X(IDeckLinkProfileManager, TARVEL_DL_BASE_ENTRIES, 5) \
  X(IDeckLinkStatus, TARVEL_DL_BASE_ENTRIES, 7) \
  X(IDeckLinkDisplayMode, TARVEL_DL_BASE_ENTRIES, 9) \
  X(IDeckLinkVideoBuffer, TARVEL_DL_BASE_ENTRIES, 5) \
  X(IDeckLinkVideoFrame, TARVEL_DL_BASE_ENTRIES, 9) \
  X(IDeckLinkMutableVideoFrame, TARVEL_DL_FRAME_ENTRIES, 6) \
  X(IDeckLinkVideoInputFrame, TARVEL_DL_FRAME_ENTRIES, 2) \
  X(IDeckLinkOutput, TARVEL_DL_BASE_ENTRIES, 32) \
  X(IDeckLinkInput, TARVEL_DL_BASE_ENTRIES, 19) \
  X(IDeckLinkVideoOutputCallback, TARVEL_DL_BASE_ENTRIES, 4) \
  X(IDeckLinkInputCallback, TARVEL_DL_BASE_ENTRIES, 4)
