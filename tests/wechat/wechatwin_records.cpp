// The test "WeChatWin.dll": objects, method tables and run-time type
// information laid out as Microsoft's x64 compiler lays them out (mingw
// emits another scheme, so they are written here as data):
//
//   object      +0 -> method table; the entry before the table points to the
//   locator     signature 1, offset 0, constructor-displacement offset 0,
//               image-relative type descriptor, class hierarchy and itself
//   descriptor  type_info's method table, a spare pointer, ".?AV" name "@@"
//   hierarchy   signature, attributes, base count, image-relative base array
//
// Classes: "TextView@ui" (the base text view), "CMessageTextUI" (derived from
// it: its table differs from the base's at entries 0, 5 and 40 only, so the
// first difference from entry 32 on is entry 40), and "CChatListUI" (a
// control of another kind). Entry 40 of CMessageTextUI is the message-text
// method: it notes every register and the flags it finds on entry (and,
// when asked, the upper halves of ymm0-ymm15), then runs its body (its frame is made with lea, which leaves the flags alone).
// WxCallWithRegisters is the client's caller: it loads every
// register and the flags from a record, calls a method and notes them again.
//
// The file holds nothing but this assembly.

__asm__(R"(
  .section .rdata,"dr"
  .p2align 3
WxCol_TextView:
  .long 1, 0, 0
  .rva WxTd_TextView, WxChd_TextView, WxCol_TextView
WxChd_TextView:
  .long 0, 0, 1
  .rva WxBases_TextView
WxBases_TextView:
  .rva WxBcd_TextView
  .long 0
WxBcd_TextView:
  .rva WxTd_TextView
  .long 0, 0, -1, 0, 0x40
  .rva WxChd_TextView

  .p2align 3
WxCol_MessageText:
  .long 1, 0, 0
  .rva WxTd_MessageText, WxChd_MessageText, WxCol_MessageText
WxChd_MessageText:
  .long 0, 0, 2
  .rva WxBases_MessageText
WxBases_MessageText:
  .rva WxBcd_MessageText, WxBcd_TextView
  .long 0
WxBcd_MessageText:
  .rva WxTd_MessageText
  .long 1, 0, -1, 0, 0x40
  .rva WxChd_MessageText

  .p2align 3
WxCol_ChatList:
  .long 1, 0, 0
  .rva WxTd_ChatList, WxChd_ChatList, WxCol_ChatList
WxChd_ChatList:
  .long 0, 0, 1
  .rva WxBases_ChatList
WxBases_ChatList:
  .rva WxBcd_ChatList
  .long 0
WxBcd_ChatList:
  .rva WxTd_ChatList
  .long 0, 0, -1, 0, 0x40
  .rva WxChd_ChatList

  .p2align 4
  .quad WxCol_TextView
WxTextViewTable:
  .quad WxTextViewDestroy
  .rept 511
  .quad WxBaseMethod
  .endr

  .p2align 4
  .quad WxCol_MessageText
WxMessageTextTable:
  .quad WxMessageTextDestroy
  .rept 4
  .quad WxBaseMethod
  .endr
  .quad WxMessageTextLayout
  .rept 34
  .quad WxBaseMethod
  .endr
  .quad WxMessageTextMethod
  .rept 471
  .quad WxBaseMethod
  .endr

  .p2align 4
  .quad WxCol_ChatList
WxChatListTable:
  .rept 64
  .quad WxBaseMethod
  .endr

WxTypeInfoTable:
  .quad 0, 0

  .data
  .p2align 4
WxTd_TextView:
  .quad WxTypeInfoTable, 0
  .asciz ".?AVTextView@ui@@"
  .p2align 4
WxTd_MessageText:
  .quad WxTypeInfoTable, 0
  .asciz ".?AVCMessageTextUI@@"
  .p2align 4
WxTd_ChatList:
  .quad WxTypeInfoTable, 0
  .asciz ".?AVCChatListUI@@"

  .globl WxTextViewObject, WxMessageTextObject, WxChatListObject
  .p2align 4
WxTextViewObject:
  .quad WxTextViewTable, 0
WxMessageTextObject:
  .quad WxMessageTextTable, 0
WxChatListObject:
  .quad WxChatListTable, 0

  .section .drectve
  .ascii " -export:WxCallWithRegisters"

  .text
  .p2align 4
WxBaseMethod:
  xorl %eax, %eax
  retq
  .p2align 4
WxTextViewDestroy:
  movl $1, %eax
  retq
  .p2align 4
WxMessageTextDestroy:
  movl $2, %eax
  retq
  .p2align 4
WxMessageTextLayout:
  movl $5, %eax
  retq

  .globl WxMessageTextMethod
  .def WxMessageTextMethod; .scl 2; .type 32; .endef
  .p2align 4
  .seh_proc WxMessageTextMethod
WxMessageTextMethod:
  leaq -40(%rsp), %rsp
  .seh_stackalloc 40
  .seh_endprologue
  movq %rax, g_WxEntry+0(%rip)
  movq %rbx, g_WxEntry+8(%rip)
  movq %rcx, g_WxEntry+16(%rip)
  movq %rdx, g_WxEntry+24(%rip)
  movq %rsi, g_WxEntry+32(%rip)
  movq %rdi, g_WxEntry+40(%rip)
  movq %rbp, g_WxEntry+48(%rip)
  movq %r8, g_WxEntry+56(%rip)
  movq %r9, g_WxEntry+64(%rip)
  movq %r10, g_WxEntry+72(%rip)
  movq %r11, g_WxEntry+80(%rip)
  movq %r12, g_WxEntry+88(%rip)
  movq %r13, g_WxEntry+96(%rip)
  movq %r14, g_WxEntry+104(%rip)
  movq %r15, g_WxEntry+112(%rip)
  movdqu %xmm0, g_WxEntry+144(%rip)
  movdqu %xmm1, g_WxEntry+160(%rip)
  movdqu %xmm2, g_WxEntry+176(%rip)
  movdqu %xmm3, g_WxEntry+192(%rip)
  movdqu %xmm4, g_WxEntry+208(%rip)
  movdqu %xmm5, g_WxEntry+224(%rip)
  movdqu %xmm6, g_WxEntry+240(%rip)
  movdqu %xmm7, g_WxEntry+256(%rip)
  movdqu %xmm8, g_WxEntry+272(%rip)
  movdqu %xmm9, g_WxEntry+288(%rip)
  movdqu %xmm10, g_WxEntry+304(%rip)
  movdqu %xmm11, g_WxEntry+320(%rip)
  movdqu %xmm12, g_WxEntry+336(%rip)
  movdqu %xmm13, g_WxEntry+352(%rip)
  movdqu %xmm14, g_WxEntry+368(%rip)
  movdqu %xmm15, g_WxEntry+384(%rip)
  pushfq
  popq %rax
  movq %rax, g_WxEntry+120(%rip)
  movq 80(%rsp), %rax
  movq %rax, g_WxEntry+128(%rip)
  movq 40(%rsp), %rax
  movq %rax, g_WxEntry+136(%rip)
  cmpl $0, g_WxYmmWanted(%rip)
  je 1f
  vextractf128 $1, %ymm0, g_WxYmmUpper+0(%rip)
  vextractf128 $1, %ymm1, g_WxYmmUpper+16(%rip)
  vextractf128 $1, %ymm2, g_WxYmmUpper+32(%rip)
  vextractf128 $1, %ymm3, g_WxYmmUpper+48(%rip)
  vextractf128 $1, %ymm4, g_WxYmmUpper+64(%rip)
  vextractf128 $1, %ymm5, g_WxYmmUpper+80(%rip)
  vextractf128 $1, %ymm6, g_WxYmmUpper+96(%rip)
  vextractf128 $1, %ymm7, g_WxYmmUpper+112(%rip)
  vextractf128 $1, %ymm8, g_WxYmmUpper+128(%rip)
  vextractf128 $1, %ymm9, g_WxYmmUpper+144(%rip)
  vextractf128 $1, %ymm10, g_WxYmmUpper+160(%rip)
  vextractf128 $1, %ymm11, g_WxYmmUpper+176(%rip)
  vextractf128 $1, %ymm12, g_WxYmmUpper+192(%rip)
  vextractf128 $1, %ymm13, g_WxYmmUpper+208(%rip)
  vextractf128 $1, %ymm14, g_WxYmmUpper+224(%rip)
  vextractf128 $1, %ymm15, g_WxYmmUpper+240(%rip)
1:
  callq WxMessageTextBody
  nop
  addq $40, %rsp
  retq
  .seh_endproc

  .globl WxCallWithRegisters
  .def WxCallWithRegisters; .scl 2; .type 32; .endef
  .p2align 4
  .seh_proc WxCallWithRegisters
WxCallWithRegisters:
  pushq %rbp
  .seh_pushreg %rbp
  pushq %rbx
  .seh_pushreg %rbx
  pushq %rsi
  .seh_pushreg %rsi
  pushq %rdi
  .seh_pushreg %rdi
  pushq %r12
  .seh_pushreg %r12
  pushq %r13
  .seh_pushreg %r13
  pushq %r14
  .seh_pushreg %r14
  pushq %r15
  .seh_pushreg %r15
  subq $232, %rsp
  .seh_stackalloc 232
  movdqa %xmm6, 64(%rsp)
  .seh_savexmm %xmm6, 64
  movdqa %xmm7, 80(%rsp)
  .seh_savexmm %xmm7, 80
  movdqa %xmm8, 96(%rsp)
  .seh_savexmm %xmm8, 96
  movdqa %xmm9, 112(%rsp)
  .seh_savexmm %xmm9, 112
  movdqa %xmm10, 128(%rsp)
  .seh_savexmm %xmm10, 128
  movdqa %xmm11, 144(%rsp)
  .seh_savexmm %xmm11, 144
  movdqa %xmm12, 160(%rsp)
  .seh_savexmm %xmm12, 160
  movdqa %xmm13, 176(%rsp)
  .seh_savexmm %xmm13, 176
  movdqa %xmm14, 192(%rsp)
  .seh_savexmm %xmm14, 192
  movdqa %xmm15, 208(%rsp)
  .seh_savexmm %xmm15, 208
  .seh_endprologue
  movq %rcx, 40(%rsp)
  movq %r8, 48(%rsp)
  movq %rdx, %rax
  movq 128(%rax), %rcx
  movq %rcx, 32(%rsp)
  movdqu 144(%rax), %xmm0
  movdqu 160(%rax), %xmm1
  movdqu 176(%rax), %xmm2
  movdqu 192(%rax), %xmm3
  movdqu 208(%rax), %xmm4
  movdqu 224(%rax), %xmm5
  movdqu 240(%rax), %xmm6
  movdqu 256(%rax), %xmm7
  movdqu 272(%rax), %xmm8
  movdqu 288(%rax), %xmm9
  movdqu 304(%rax), %xmm10
  movdqu 320(%rax), %xmm11
  movdqu 336(%rax), %xmm12
  movdqu 352(%rax), %xmm13
  movdqu 368(%rax), %xmm14
  movdqu 384(%rax), %xmm15
  pushq 120(%rax)
  popfq
  movq 8(%rax), %rbx
  movq 16(%rax), %rcx
  movq 24(%rax), %rdx
  movq 32(%rax), %rsi
  movq 40(%rax), %rdi
  movq 48(%rax), %rbp
  movq 56(%rax), %r8
  movq 64(%rax), %r9
  movq 72(%rax), %r10
  movq 80(%rax), %r11
  movq 88(%rax), %r12
  movq 96(%rax), %r13
  movq 104(%rax), %r14
  movq 112(%rax), %r15
  movq 0(%rax), %rax
  callq *40(%rsp)
  pushfq
  pushq %rax
  movq 64(%rsp), %rax
  movq %rbx, 8(%rax)
  movq %rcx, 16(%rax)
  movq %rdx, 24(%rax)
  movq %rsi, 32(%rax)
  movq %rdi, 40(%rax)
  movq %rbp, 48(%rax)
  movq %r8, 56(%rax)
  movq %r9, 64(%rax)
  movq %r10, 72(%rax)
  movq %r11, 80(%rax)
  movq %r12, 88(%rax)
  movq %r13, 96(%rax)
  movq %r14, 104(%rax)
  movq %r15, 112(%rax)
  popq %rbx
  movq %rbx, 0(%rax)
  popq %rbx
  movq %rbx, 120(%rax)
  movq 32(%rsp), %rbx
  movq %rbx, 128(%rax)
  movdqu %xmm0, 144(%rax)
  movdqu %xmm1, 160(%rax)
  movdqu %xmm2, 176(%rax)
  movdqu %xmm3, 192(%rax)
  movdqu %xmm4, 208(%rax)
  movdqu %xmm5, 224(%rax)
  movdqu %xmm6, 240(%rax)
  movdqu %xmm7, 256(%rax)
  movdqu %xmm8, 272(%rax)
  movdqu %xmm9, 288(%rax)
  movdqu %xmm10, 304(%rax)
  movdqu %xmm11, 320(%rax)
  movdqu %xmm12, 336(%rax)
  movdqu %xmm13, 352(%rax)
  movdqu %xmm14, 368(%rax)
  movdqu %xmm15, 384(%rax)
  movdqa 64(%rsp), %xmm6
  movdqa 80(%rsp), %xmm7
  movdqa 96(%rsp), %xmm8
  movdqa 112(%rsp), %xmm9
  movdqa 128(%rsp), %xmm10
  movdqa 144(%rsp), %xmm11
  movdqa 160(%rsp), %xmm12
  movdqa 176(%rsp), %xmm13
  movdqa 192(%rsp), %xmm14
  movdqa 208(%rsp), %xmm15
  addq $232, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rdi
  popq %rsi
  popq %rbx
  popq %rbp
  retq
  .seh_endproc
)");
