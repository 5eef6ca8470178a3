// The hooks of vexil_testing.h, passed on to the layers that own what they replace.
#include "vexil_testing.h"

#include "graphics/d3d9/d3d9.h"
#include "graphics/graphics.h"
#include "input/input.h"

namespace {

struct PresentObserver {
  int (*sink)(void* context, const TestFrame& frame);
  void* context;
};
PresentObserver gObserver{};

int ForwardFrame(void* context, const vx::d3d9::PresentFrame& frame) {
  const auto* observer = static_cast<const PresentObserver*>(context);
  TestFrame out{};
  out.pixels = frame.pixels;
  out.pitch = frame.pitch;
  out.width = static_cast<int32_t>(frame.width);
  out.height = static_cast<int32_t>(frame.height);
  out.bitsPerPixel = frame.format == vx::d3d9::D3DFMT_R5G6B5 ? 16 : 32;
  return observer->sink(observer->context, out);
}

}  // namespace

int SetTestKeyStateReader(void (*reader)(uint8_t virtualKeys[256])) {
  vx::input::SetKeyStateReader(reader);
  return 0;
}

int SetTestPresentSink(int (*sink)(void* context, const TestFrame& frame), void* context) {
  gObserver = {sink, context};
  // The graphics layer's sink shows the frame in the window first, then tells the observer.
  vx::graphics::SetPresentObserver(sink ? ForwardFrame : nullptr, sink ? &gObserver : nullptr);
  return 0;
}

int SetTestDeviceLost(int state) {
  vx::d3d9::IDirect3DDevice9* device = vx::graphics::Device().device;
  if (!vx::graphics::HasDevice() || state < 0 || state > 2) return -1;
  using Lost = vx::d3d9::IDirect3DDevice9::LostState;
  device->SetLostStateForTesting(state == 1 ? Lost::Lost : state == 2 ? Lost::NotReset : Lost::Working);
  return 0;
}

int SetTestVBlankClock(uint64_t (*nowMicroseconds)(), void (*sleepMilliseconds)(int)) {
  vx::graphics::FinishVBlankMeasurement();  // a measurement under way runs on the old clock
  vx::d3d9::SetVBlankClock(nowMicroseconds, sleepMilliseconds);
  return 0;
}
