// A trivial exported function for the detour benchmark: two instructions
// before its ret, enough for the 5-byte patch.
extern "C" __declspec(dllexport) __attribute__((naked)) int BenchTarget(int) {
  __asm__("movl %ecx, %eax\n\taddl $12345678, %eax\n\tret");
}
