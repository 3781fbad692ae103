// Calls between the two code segments. The program's code does not fit one
// 64 KB segment, so tools/build-dos links it into two: segment 0 (CS as
// DOS loads it) and segment 1 (the paragraphs after it). Segment 1 is
// linked at 0x10000, so a function's address says its segment in its
// upper half and its offset in the lower: a pointer to a function is
// valid in either segment. gcc's code is compiled with
// -mindirect-branch=thunk-extern, so every call through a pointer comes
// here, and a direct call to the other segment's function comes through a
// stub that build-dos writes (far_stub below).
//
// A call to the other segment keeps the caller's return address on a
// stack of its own (far_stack, in the data segment), gives the callee a
// return address of offset 0 in its own segment, where far_bridge takes
// the caller's address back and jumps to it. So the callee finds its
// arguments where a near call leaves them (the stack and EAX, EDX, ECX),
// and what it gives back (EAX, EDX) reaches the caller untouched. The
// interrupt handlers are segment 0's and never call into segment 1, so
// none of this runs at interrupt time.
//
// Assembled once for each segment with SEGMENT=0 or 1; segment 0's copy
// also holds the shared state.
    .code16
    .section .note.GNU-stack, "", @progbits

#if SEGMENT == 0
#define NAME(x) x
#else
#define NAME(x) x.b
#endif

#define FAR_STACK_BYTES 256

// Offset 0 of each segment, where a call from the other segment returns.
    .section .text.bridge, "ax"
    .globl NAME(far_bridge)
NAME(far_bridge):
    movl far_top, %ecx
    subl $4, %ecx
    movl %ecx, far_top
    movl far_stack(%ecx), %ecx        // the caller's segment << 16 | its offset
    movw %cx, far_jump
    shrl $16, %ecx
    movw far_segments(,%ecx,2), %cx
    movw %cx, far_jump+2
    ljmpw *far_jump

// The call: [ESP] the function's address, [ESP+4] the caller's return
// offset in this segment, then the arguments.
    .text
    .globl NAME(far_call)
NAME(far_call):
    cmpw $SEGMENT, 2(%esp)
    jne 1f
    movw $0, 2(%esp)                  // this segment's own: a near jump
    retl
1:  cmpw $1, 2(%esp)
    ja far_wild
    pushl %ebx
    movl far_top, %ebx
    cmpl $FAR_STACK_BYTES, %ebx
    jae far_deep
    pushl 8(%esp)                     // the return offset
    popl far_stack(%ebx)
    movw $SEGMENT, far_stack+2(%ebx)
    addl $4, %ebx
    movl %ebx, far_top
    movl 4(%esp), %ebx
    movw %bx, far_jump
    shrl $16, %ebx
    movw far_segments(,%ebx,2), %bx
    movw %bx, far_jump+2
    popl %ebx
    movl $0, 4(%esp)                  // return to the callee's far_bridge
    addl $4, %esp
    ljmpw *far_jump

// A pointer to no segment, or calls nested deeper than anything ferry
// does: a programming fault, said by segment 0's routine.
far_deep:
    popl %ebx
far_wild:
    movl $0, far_top
#if SEGMENT == 0
    calll dos_far_fault
#else
    pushl $dos_far_fault
    jmp far_call.b
#endif

// gcc's thunks for a call or a jump through a register.
.macro THUNK reg
#if SEGMENT == 0
    .globl __x86_indirect_thunk_\reg
__x86_indirect_thunk_\reg:
#else
    .globl __x86_indirect_thunk_\reg\().b
__x86_indirect_thunk_\reg\().b:
#endif
    pushl %\reg
    jmp NAME(far_call)
.endm
    THUNK eax
    THUNK ebx
    THUNK ecx
    THUNK edx
    THUNK esi
    THUNK edi
    THUNK ebp

#if SEGMENT == 0
    .globl far_top, far_segments, far_jump, far_stack
    .bss
    .balign 4
far_top:
    .long 0
far_segments:
    .word 0, 0
far_jump:
    .word 0, 0
far_stack:
    .space FAR_STACK_BYTES
#endif
