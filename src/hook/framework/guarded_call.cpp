#include "hook/framework/guarded_call.h"

// Frame: rbx pushed, 48 bytes below it (32 of them the callee's home area).
// From the routine's body, the entry's fifth argument (a4) lies at
// rsp + 96 and the sixth (fault) at rsp + 104. rbx holds `fault` across
// the call: the callee keeps it, and unwinding to the routine restores it.
// The nop after the call keeps the return address out of the epilogue,
// which the unwinder would otherwise take for a frame being left. The file
// holds no data, so the compiler's own output stays in .text around it.
__asm__(R"(
  .text
  .globl GuardedCall4
  .globl GuardedCall4Resume
  .def GuardedCall4; .scl 2; .type 32; .endef
  .p2align 4
  .seh_proc GuardedCall4
GuardedCall4:
  pushq %rbx
  .seh_pushreg %rbx
  subq $48, %rsp
  .seh_stackalloc 48
  .seh_endprologue
  .seh_handler GuardedCallHandler, @except
  movq 104(%rsp), %rbx
  movq %rcx, %rax
  movq %rdx, %rcx
  movq %r8, %rdx
  movq %r9, %r8
  movq 96(%rsp), %r9
  callq *%rax
  nop
.LGuardedCallDone:
  addq $48, %rsp
  popq %rbx
  retq
GuardedCall4Resume:
  testq %rbx, %rbx
  jz 1f
  movl $1, (%rbx)
1:
  xorl %eax, %eax
  jmp .LGuardedCallDone
  .seh_endproc
)");

extern "C" char GuardedCall4Resume[];

namespace {

// Where the frame of GuardedCall4 keeps its sixth argument (see above).
constexpr size_t kFaultArgument = 104;

// The codes of the exceptions that GCC's own unwinder raises: it finds the
// catching frame itself and cannot be unwound to another one, so those pass.
constexpr DWORD kGccThrow = 0x20474343;
constexpr DWORD kGccUnwind = 0x21474343;

}  // namespace

// Called by the dispatcher for an exception that left the called function:
// unwinds to GuardedCall4 and resumes there. During an unwind (an exception
// handled further up, which cannot be one that passed this frame) it lets
// the unwind go on.
extern "C" EXCEPTION_DISPOSITION GuardedCallHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                    DISPATCHER_CONTEXT* dispatch) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  if (record->ExceptionCode == kGccThrow || record->ExceptionCode == kGccUnwind) return ExceptionContinueSearch;
  // The frame is GuardedCall4's own stack pointer after its prologue.
  if (tag_GuardedFault* fault = *reinterpret_cast<tag_GuardedFault**>(static_cast<char*>(frame) + kFaultArgument)) {
    fault->code = record->ExceptionCode;
    const bool access = record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
                        record->ExceptionCode == STATUS_GUARD_PAGE_VIOLATION ||
                        record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR;
    fault->address = access && record->NumberParameters >= 2 ? record->ExceptionInformation[1]
                                                           : reinterpret_cast<uintptr_t>(record->ExceptionAddress);
  }
  RtlUnwindEx(frame, GuardedCall4Resume, record, nullptr, context, dispatch->HistoryTable);
  return ExceptionContinueSearch;
}
