// The test "flue.dll": its internal navigation function, alone at the start
// of the section ".flnav" so that a test finds its offset in the file.
//
//   FlueNavigateEntry:  0f 1f 44 00 00   five-byte no-op (a place other
//                                         products write a jump over)
//                       e9 rel32         jmp FlueNavigateBody
//   FlueOtherRelay:     e9 f6 ff ff ff   jmp back to the second instruction
//
// A jump that another product writes over the no-op goes to FlueOtherRelay,
// which carries on where the no-op ended. The file holds nothing but this
// assembly.
__asm__(R"(
  .section .flnav,"xr"
  .globl FlueNavigateEntry
  .globl FlueOtherRelay
  .p2align 4
FlueNavigateEntry:
  .byte 0x0f, 0x1f, 0x44, 0x00, 0x00
FlueNavigateSecond:
  .byte 0xe9
  .long FlueNavigateBody - . - 4
FlueOtherRelay:
  .byte 0xe9
  .long FlueNavigateSecond - . - 4
  .text
)");
