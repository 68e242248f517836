// Stands in for DingTalk's "MainFrame.dll": the client's own code that its
// upload dialogs are opened from. MainFrameNest calls itself `depth` times
// and then fn(arg), so that fn runs with that many return addresses of this
// module on the stack.
#include <windows.h>

extern "C" __declspec(dllexport) void __cdecl MainFrameNest(int depth, void (*fn)(void*), void* arg) {
  volatile int frames = depth;
  if (depth <= 0) {
    fn(arg);
  } else {
    MainFrameNest(depth - 1, fn, arg);
  }
  // Work after the call keeps each level a frame of its own.
  frames = frames + 1;
}
