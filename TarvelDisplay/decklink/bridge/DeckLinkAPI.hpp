// The DeckLink API of Desktop Video for Linux, declared for our own use: its COM conventions
// (HRESULT, ULONG, REFIID passed by value, UTF-8 texts the caller frees with free()), the
// interfaces the bridging layer calls, and the two callback interfaces it implements. Each
// interface carries its identifier (iidOf<T>()) from the generation the layer asks the driver for,
// 15.3.1. Methods stand in the driver's vtable order; in place of the ones nothing here calls stand
// unnamed fillers that only hold their slots, so that every called method lands where the driver
// put it. IUnknown has no virtual destructor; the interfaces end with one, as the driver's do.
//
// Included by the bridge and by the simulated driver only.
//
// Thread rules: none of its own; the driver's objects follow the driver's rules.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarvel::dl {

using HRESULT = int;
using ULONG = unsigned long;

// A plain 16-byte aggregate, so that an identifier can be constexpr and travel by value into
// QueryInterface. The bytes stand in the order the identifier is written: 50FB36CD-3063 begins
// 0x50, 0xFB, 0x36, 0xCD, 0x30, 0x63.
struct REFIID {
  unsigned char bytes[16];
  friend bool operator==(const REFIID& a, const REFIID& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }
};

inline constexpr HRESULT kOk = 0;
inline constexpr HRESULT kFalse = 1;  // an iterator with nothing more
// The failure codes have the top bit set and so are negative as an int. Compare with kOk rather
// than test the sign: kFalse is positive and would pass for success.
inline constexpr HRESULT kNotImpl = HRESULT(0x80000001u);
inline constexpr HRESULT kInvalidArg = HRESULT(0x80000003u);
inline constexpr HRESULT kNoInterface = HRESULT(0x80000004u);
inline constexpr HRESULT kPointer = HRESULT(0x80000005u);
inline constexpr HRESULT kFail = HRESULT(0x80000008u);
inline constexpr HRESULT kAccessDenied = HRESULT(0x80000009u);

using BMDDisplayMode = uint32_t;
using BMDPixelFormat = uint32_t;
using BMDFrameFlags = uint32_t;
using BMDTimeValue = int64_t;
using BMDTimeScale = int64_t;
using BMDFieldDominance = uint32_t;
using BMDBufferAccessFlags = uint32_t;

// The bridge gives EndAccess the same flag it gave StartAccess.
inline constexpr BMDBufferAccessFlags kAccessRead = 1u << 0;
inline constexpr BMDBufferAccessFlags kAccessWrite = 1u << 1;
inline constexpr uint32_t kInputEnableFormatDetection = 1u << 0;
// Written with 1u because bit 31 is the sign bit of an int.
inline constexpr BMDFrameFlags kFrameHasNoInputSource = 1u << 31;
inline constexpr uint32_t kDetectedRGB444 = 1u << 1;
inline constexpr uint32_t kDisplayModeChanged = 1u << 0;
// Four-character codes keep their first letter in the highest byte: i 0x69, u 0x75, n 0x6E, k
// 0x6B.
inline constexpr uint32_t kModeUnknown = 0x69756E6Bu;       // 'iunk'
inline constexpr uint32_t kNoConversion = 0x6E6F6E65u;      // 'none'
inline constexpr uint32_t kProgressiveFrame = 0x70726F67u;  // 'prog'
inline constexpr uint32_t kUpperFieldFirst = 0x75707072u;   // 'uppr'

// Completion results of a scheduled frame.
inline constexpr uint32_t kFrameCompleted = 0, kFrameDisplayedLate = 1, kFrameDropped = 2, kFrameFlushed = 3;

// A slot the bridge never calls: it only keeps the methods after it where the driver looks. The
// name is made from its line, so fillers need one line each.
#define TARVEL_DL_NAME2(a, b) a##b
// The extra step lets __LINE__ turn into its number before ## pastes it. Pasted directly, each
// filler would be called filler___LINE__, and two in one class would clash.
#define TARVEL_DL_NAME(a, b) TARVEL_DL_NAME2(a, b)
// Fillers have a body, so a class that implements an interface needn't define them. The line
// number also keeps a filler in a derived interface from matching one in its base, which would
// override that slot instead of adding a new one.
#define TARVEL_DL_FILLER()                              \
  virtual HRESULT TARVEL_DL_NAME(filler_, __LINE__)() { \
    return kNotImpl;                                    \
  }

// The root of the interfaces, holding slots 0 to 2. A virtual destructor here would take two more
// entries after Release, and the first method of a derived interface would move from slot 3 to
// slot 5.
class IUnknown {
 public:
  // The standard COM identifier 00000000-0000-0000-C000-000000000046.
  static constexpr REFIID iid{{0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // On success the object carries a reference that the caller must give back with Release.
  virtual HRESULT QueryInterface(REFIID id, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

// Reads the static member through T, so an interface must declare its own iid: one without it
// would compile and quietly answer with the identifier of its base.
template <class T>
constexpr const REFIID& iidOf() {
  return T::iid;
}

// Named ahead because methods take pointers to interfaces defined further down.
// IDeckLinkAudioInputPacket stays incomplete in this header, so it can be passed on as a pointer
// but not called.
class IDeckLink;
class IDeckLinkProfile;
class IDeckLinkProfileIterator;
class IDeckLinkDisplayMode;
class IDeckLinkVideoFrame;
class IDeckLinkMutableVideoFrame;
class IDeckLinkVideoInputFrame;
class IDeckLinkAudioInputPacket;
class IDeckLinkVideoOutputCallback;
class IDeckLinkInputCallback;

// 50FB36CD-3063-4B73-BDBB-958087F2D8BA
class IDeckLinkIterator : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x50, 0xFB, 0x36, 0xCD, 0x30, 0x63, 0x4B, 0x73, 0xBD, 0xBB, 0x95, 0x80, 0x87, 0xF2, 0xD8, 0xBA}};
  // Hands out one device per call, with a reference for the caller; kFalse ends the walk. This
  // interface declares no destructor, which agrees with its extent of 1 in DeckLinkAPISlots.hpp.
  virtual HRESULT Next(IDeckLink** device) = 0;
};

// 7BEA3C68-730D-4322-AF34-8A7152B532A4
class IDeckLinkAPIInformation : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x7B, 0xEA, 0x3C, 0x68, 0x73, 0x0D, 0x43, 0x22, 0xAF, 0x34, 0x8A, 0x71, 0x52, 0xB5, 0x32, 0xA4}};
  // Slot 3, which puts GetInt at 4.
  TARVEL_DL_FILLER()
  virtual HRESULT GetInt(uint32_t id, int64_t* value) = 0;
  // Slot 5, which puts GetString at 6.
  TARVEL_DL_FILLER()
  virtual HRESULT GetString(uint32_t id, const char** value) = 0;

 protected:
  // Being protected, it keeps delete on an interface pointer from compiling, which leaves Release
  // as the way to let go. A virtual destructor takes two vtable entries on Linux, so this
  // interface adds four slots and two more, the 6 of its extent.
  virtual ~IDeckLinkAPIInformation() = default;
};

// C418FBDD-0587-48ED-8FE5-640F0A14AF91
class IDeckLink : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0xC4, 0x18, 0xFB, 0xDD, 0x05, 0x87, 0x48, 0xED, 0x8F, 0xE5, 0x64, 0x0F, 0x0A, 0x14, 0xAF, 0x91}};
  // The slots of GetModelName and GetDisplayName are 3 and 4. Swapping the two lines would still
  // compile and return the wrong name.
  virtual HRESULT GetModelName(const char** name) = 0;
  virtual HRESULT GetDisplayName(const char** name) = 0;

 protected:
  virtual ~IDeckLink() = default;
};

// 17D4BF8E-4911-473A-80A0-731CF6FF345B
class IDeckLinkProfileAttributes : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x17, 0xD4, 0xBF, 0x8E, 0x49, 0x11, 0x47, 0x3A, 0x80, 0xA0, 0x73, 0x1C, 0xF6, 0xFF, 0x34, 0x5B}};
  virtual HRESULT GetFlag(uint32_t id, bool* value) = 0;
  virtual HRESULT GetInt(uint32_t id, int64_t* value) = 0;
  // Slot 5, between GetInt at 4 and GetString at 6.
  TARVEL_DL_FILLER()
  virtual HRESULT GetString(uint32_t id, const char** value) = 0;

 protected:
  virtual ~IDeckLinkProfileAttributes() = default;
};

// 29E5A8C0-8BE4-46EB-93AC-31DAAB5B7BF2
class IDeckLinkProfileIterator : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x29, 0xE5, 0xA8, 0xC0, 0x8B, 0xE4, 0x46, 0xEB, 0x93, 0xAC, 0x31, 0xDA, 0xAB, 0x5B, 0x7B, 0xF2}};
  // Same walk as IDeckLinkIterator::Next, but with a destructor after it, so the extent is 3.
  virtual HRESULT Next(IDeckLinkProfile** profile) = 0;

 protected:
  virtual ~IDeckLinkProfileIterator() = default;
};

// 16093466-674A-432B-9DA0-1AC2C5A8241C
class IDeckLinkProfile : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x16, 0x09, 0x34, 0x66, 0x67, 0x4A, 0x43, 0x2B, 0x9D, 0xA0, 0x1A, 0xC2, 0xC5, 0xA8, 0x24, 0x1C}};
  // Slot 3, which puts IsActive at 4.
  TARVEL_DL_FILLER()
  virtual HRESULT IsActive(bool* active) = 0;
  // Slots 5 and 6. No called method follows them, but they keep the destructor's entries at 7 and
  // 8 and the extent at 6.
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()

 protected:
  virtual ~IDeckLinkProfile() = default;
};

// 30D41429-3998-4B6D-84F8-78C94A797C6E
class IDeckLinkProfileManager : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x30, 0xD4, 0x14, 0x29, 0x39, 0x98, 0x4B, 0x6D, 0x84, 0xF8, 0x78, 0xC9, 0x4A, 0x79, 0x7C, 0x6E}};
  virtual HRESULT GetProfiles(IDeckLinkProfileIterator** profiles) = 0;
  // Slots 4 and 5, ahead of the destructor's entries.
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()

 protected:
  virtual ~IDeckLinkProfileManager() = default;
};

// 5F558200-4028-49BC-BEAC-DB3FA4A96E46
class IDeckLinkStatus : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x5F, 0x55, 0x82, 0x00, 0x40, 0x28, 0x49, 0xBC, 0xBE, 0xAC, 0xDB, 0x3F, 0xA4, 0xA9, 0x6E, 0x46}};
  // Slot 3, which puts GetInt at 4; the three fillers after it hold 5 to 7.
  TARVEL_DL_FILLER()
  virtual HRESULT GetInt(uint32_t id, int64_t* value) = 0;
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()

 protected:
  virtual ~IDeckLinkStatus() = default;
};

// 3EB2C1AB-0A3D-4523-A3AD-F40D7FB14E78
class IDeckLinkDisplayMode : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x3E, 0xB2, 0xC1, 0xAB, 0x0A, 0x3D, 0x45, 0x23, 0xA3, 0xAD, 0xF4, 0x0D, 0x7F, 0xB1, 0x4E, 0x78}};
  // Slot 3; the five methods after it take 4 to 8 and the last filler takes 9.
  TARVEL_DL_FILLER()
  virtual BMDDisplayMode GetDisplayMode() = 0;
  virtual long GetWidth() = 0;
  virtual long GetHeight() = 0;
  // A frame lasts frameDuration / timeScale seconds: 1001 over 30000 is about 29.97 frames a
  // second.
  virtual HRESULT GetFrameRate(BMDTimeValue* frameDuration, BMDTimeScale* timeScale) = 0;
  virtual BMDFieldDominance GetFieldDominance() = 0;
  TARVEL_DL_FILLER()

 protected:
  virtual ~IDeckLinkDisplayMode() = default;
};

// CCB4B64A-5C86-4E02-B778-885D352709FE
class IDeckLinkVideoBuffer : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0xCC, 0xB4, 0xB6, 0x4A, 0x5C, 0x86, 0x4E, 0x02, 0xB7, 0x78, 0x88, 0x5D, 0x35, 0x27, 0x09, 0xFE}};
  // The bridge asks for the bytes only between StartAccess and EndAccess.
  virtual HRESULT GetBytes(void** bytes) = 0;
  virtual HRESULT StartAccess(BMDBufferAccessFlags flags) = 0;
  virtual HRESULT EndAccess(BMDBufferAccessFlags flags) = 0;

 protected:
  virtual ~IDeckLinkVideoBuffer() = default;
};

// 6502091C-615F-4F51-BAF6-45C4256DD5B0
class IDeckLinkVideoFrame : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x65, 0x02, 0x09, 0x1C, 0x61, 0x5F, 0x4F, 0x51, 0xBA, 0xF6, 0x45, 0xC4, 0x25, 0x6D, 0xD5, 0xB0}};
  virtual long GetWidth() = 0;
  virtual long GetHeight() = 0;
  virtual long GetRowBytes() = 0;
  virtual BMDPixelFormat GetPixelFormat() = 0;
  virtual BMDFrameFlags GetFlags() = 0;
  // Slots 8 and 9. With the destructor at 10 and 11 a frame has twelve entries, so the derived
  // frames begin at slot 12; a method added here would shift them too.
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()

 protected:
  virtual ~IDeckLinkVideoFrame() = default;
};

// CF9EB134-0374-4C5B-95FA-1EC14819FF62
class IDeckLinkMutableVideoFrame : public IDeckLinkVideoFrame {
 public:
  static constexpr REFIID iid{
      {0xCF, 0x9E, 0xB1, 0x34, 0x03, 0x74, 0x4C, 0x5B, 0x95, 0xFA, 0x1E, 0xC1, 0x48, 0x19, 0xFF, 0x62}};
  // Slots 12 to 17, the six entries this interface adds to its base.
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()

 protected:
  // Overrides the base's destructor and so reuses its two entries, which is why the extent counts
  // the fillers alone.
  ~IDeckLinkMutableVideoFrame() override = default;
};

// C9ADD3D2-BE52-488D-AB2D-7FDEF7AF0C95
class IDeckLinkVideoInputFrame : public IDeckLinkVideoFrame {
 public:
  static constexpr REFIID iid{
      {0xC9, 0xAD, 0xD3, 0xD2, 0xBE, 0x52, 0x48, 0x8D, 0xAB, 0x2D, 0x7F, 0xDE, 0xF7, 0xAF, 0x0C, 0x95}};
  // Slots 12 and 13, directly after the base frame's twelve entries.
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()

 protected:
  ~IDeckLinkVideoInputFrame() override = default;
};

// 1A8077F1-9FE2-4533-8147-2294305E253F
class IDeckLinkOutput : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x1A, 0x80, 0x77, 0xF1, 0x9F, 0xE2, 0x45, 0x33, 0x81, 0x47, 0x22, 0x94, 0x30, 0x5E, 0x25, 0x3F}};
  // The result tells whether the question was answered, and supported holds the answer; a caller
  // needs both kOk and true.
  virtual HRESULT DoesSupportVideoMode(uint32_t connection, BMDDisplayMode mode, BMDPixelFormat pixelFormat,
                                       uint32_t conversion, uint32_t flags, BMDDisplayMode* actualMode,
                                       bool* supported) = 0;
  // Slots 4 to 6, which puts EnableVideoOutput at 7.
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  virtual HRESULT EnableVideoOutput(BMDDisplayMode mode, uint32_t flags) = 0;
  virtual HRESULT DisableVideoOutput() = 0;
  virtual HRESULT CreateVideoFrame(int32_t width, int32_t height, int32_t rowBytes, BMDPixelFormat pixelFormat,
                                   BMDFrameFlags flags, IDeckLinkMutableVideoFrame** frame) = 0;
  // Slot 10, between CreateVideoFrame at 9 and RowBytesForPixelFormat at 11.
  TARVEL_DL_FILLER()
  virtual HRESULT RowBytesForPixelFormat(BMDPixelFormat pixelFormat, int32_t width, int32_t* rowBytes) = 0;
  // Slots 12 and 13, which puts ScheduleVideoFrame at 14.
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  virtual HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame* frame, BMDTimeValue displayTime, BMDTimeValue duration,
                                     BMDTimeScale timeScale) = 0;
  // The bridge passes null to take its callback away again.
  virtual HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback* callback) = 0;
  // Ten fillers for slots 16 to 25, which puts StartScheduledPlayback at 26. One too few would
  // send that call into slot 25, and the compiler would not notice.
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  virtual HRESULT StartScheduledPlayback(BMDTimeValue startTime, BMDTimeScale timeScale, double speed) = 0;
  virtual HRESULT StopScheduledPlayback(BMDTimeValue stopTime, BMDTimeValue* actualStopTime,
                                        BMDTimeScale timeScale) = 0;
  // Slot 28, which puts GetScheduledStreamTime at 29.
  TARVEL_DL_FILLER()
  virtual HRESULT GetScheduledStreamTime(BMDTimeScale timeScale, BMDTimeValue* streamTime, double* speed) = 0;
  // Slots 30 to 32; the destructor's 33 and 34 complete the extent of 32.
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()

 protected:
  virtual ~IDeckLinkOutput() = default;
};

// 4095DB82-E294-4B8C-AAA8-3B9E80C49336
class IDeckLinkInput : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x40, 0x95, 0xDB, 0x82, 0xE2, 0x94, 0x4B, 0x8C, 0xAA, 0xA8, 0x3B, 0x9E, 0x80, 0xC4, 0x93, 0x36}};
  virtual HRESULT DoesSupportVideoMode(uint32_t connection, BMDDisplayMode mode, BMDPixelFormat pixelFormat,
                                       uint32_t conversion, uint32_t flags, BMDDisplayMode* actualMode,
                                       bool* supported) = 0;
  // Slots 4 to 6, which puts EnableVideoInput at 7.
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  virtual HRESULT EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat pixelFormat, uint32_t flags) = 0;
  // Slot 8, which puts DisableVideoInput at 9.
  TARVEL_DL_FILLER()
  virtual HRESULT DisableVideoInput() = 0;
  // Slots 10 to 13. The five methods from StartStreams to SetCallback then run without a gap from
  // 14 to 18.
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  TARVEL_DL_FILLER()
  virtual HRESULT StartStreams() = 0;
  virtual HRESULT StopStreams() = 0;
  virtual HRESULT PauseStreams() = 0;
  virtual HRESULT FlushStreams() = 0;
  virtual HRESULT SetCallback(IDeckLinkInputCallback* callback) = 0;
  // Slot 19, ahead of the destructor's entries at 20 and 21.
  TARVEL_DL_FILLER()

 protected:
  virtual ~IDeckLinkInput() = default;
};

// 5BE6DF26-02CE-433E-99D9-9A87C3AC171F
class IDeckLinkVideoOutputCallback : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x5B, 0xE6, 0xDF, 0x26, 0x02, 0xCE, 0x43, 0x3E, 0x99, 0xD9, 0x9A, 0x87, 0xC3, 0xAC, 0x17, 0x1F}};
  // Here the driver is the caller: it reaches this method through slot 3 and the next through slot
  // 4, so their order counts as much as in the interfaces the bridge calls.
  virtual HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame* frame, uint32_t result) = 0;
  virtual HRESULT ScheduledPlaybackHasStopped() = 0;

 protected:
  virtual ~IDeckLinkVideoOutputCallback() = default;
};

// 3A94F075-C37D-4BA8-BCC0-1D778C8F881B
class IDeckLinkInputCallback : public IUnknown {
 public:
  static constexpr REFIID iid{
      {0x3A, 0x94, 0xF0, 0x75, 0xC3, 0x7D, 0x4B, 0xA8, 0xBC, 0xC0, 0x1D, 0x77, 0x8C, 0x8F, 0x88, 0x1B}};
  // mode describes the newly detected signal; the bridge reads it during the call and keeps no
  // reference to it.
  virtual HRESULT VideoInputFormatChanged(uint32_t events, IDeckLinkDisplayMode* mode, uint32_t detectedFlags) = 0;
  virtual HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame* frame, IDeckLinkAudioInputPacket* audio) = 0;

 protected:
  virtual ~IDeckLinkInputCallback() = default;
};

#undef TARVEL_DL_FILLER
#undef TARVEL_DL_NAME
#undef TARVEL_DL_NAME2

// The two factories the driver library exports, and the names it exports them under.
using CreateIteratorFn = IDeckLinkIterator* (*)();
using CreateAPIInformationFn = IDeckLinkAPIInformation* (*)();
// dlsym needs these spelled exactly; the number at the end is part of the exported name.
inline constexpr const char* kIteratorFactory = "CreateDeckLinkIteratorInstance_0004";
inline constexpr const char* kAPIInformationFactory = "CreateDeckLinkAPIInformationInstance_0001";

}  // namespace tarvel::dl
