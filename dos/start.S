// The entry point, the non-local jump and the interrupt handlers' entries.
// Real mode, 16-bit segments; the C++ code is gcc's -m16 code, which keeps
// 32-bit registers and pushes 32-bit return addresses (calll / retl), and
// takes its first three arguments in EAX, EDX and ECX (-mregparm=3).
    .code16
    .section .note.GNU-stack, "", @progbits
    .section .text.start, "ax"
    .globl _start
// DOS enters with CS:IP and SS:SP from the header (SS the data segment, SP
// the top of the stack) and DS = ES = the PSP.
_start:
    cli
    movw %ss, %ax
    movw %ax, %cs:data_segment
    movw %es, %bx              // the PSP, for dos_start
    movw %ax, %ds
    movw %ax, %es
    movl $__stack_top, %esp
    sti
    cld
    // What the file does not hold starts as zeros.
    movl $__bss_start, %edi
    movl $__bss_end, %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    rep stosb
    // The two code segments (dos/far.S): this one, and the paragraphs after it.
    movw %cs, %ax
    movw %ax, far_segments
    addw $__codeb_paragraph, %ax
    movw %ax, far_segments+2
    movzwl %bx, %eax
    calll dos_start            // never returns: it ends the program
0:  hlt
    jmp 0b

    .globl data_segment
data_segment:
    .word 0

    .text
// int setjmp(jmp_buf env): env in EAX. The registers a call keeps, the
// stack pointer after the return, the return address and the depth of the
// calls between code segments (dos/far.S). It is called from this
// segment's code only, so the return address is an offset in it.
    .globl setjmp, _setjmp
setjmp:
_setjmp:
    movl %ebx, %ds:0(%eax)
    movl %esi, %ds:4(%eax)
    movl %edi, %ds:8(%eax)
    movl %ebp, %ds:12(%eax)
    leal 4(%esp), %ecx
    movl %ecx, %ds:16(%eax)
    movl (%esp), %ecx
    movl %ecx, %ds:20(%eax)
    movl far_top, %ecx
    movl %ecx, %ds:24(%eax)
    xorl %eax, %eax
    retl

// void longjmp(jmp_buf env, int value): env in EAX, value in EDX; 0 comes
// back as 1.
    .globl longjmp, _longjmp
longjmp:
_longjmp:
    movl %ds:0(%eax), %ebx
    movl %ds:4(%eax), %esi
    movl %ds:8(%eax), %edi
    movl %ds:12(%eax), %ebp
    movl %ds:16(%eax), %esp
    movl %ds:24(%eax), %ecx
    movl %ecx, far_top
    movl %ds:20(%eax), %ecx
    movl %edx, %eax
    testl %eax, %eax
    jnz 1f
    incl %eax
1:  jmpl *%ecx

// DOS's critical error (a drive not ready, a disk write-protected): fail
// the call, so that ferry gets an error code and says it, instead of DOS
// asking "Abort, Retry, Fail?" and, on Abort, ending the program with its
// serial and timer handlers still on their vectors.
    .globl dos_critical_entry
dos_critical_entry:
    movb $3, %al
    iret

// An interrupt's entry: whatever the interrupted code's segments and stack
// (DOS's own, in the middle of a call), the C++ handler runs on a stack of
// its own in the data segment, with DS = ES = SS, the direction flag clear
// and every register kept.
.macro ENTRY name, handler, stack
    .globl \name
\name:
    cli
    pushal
    pushw %ds
    pushw %es
    movw %cs:data_segment, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ss, %bx
    movl %esp, %ecx
    movw %ax, %ss
    movl $(\stack + 512), %esp
    pushl %ecx
    pushl %ebx
    cld
    calll \handler
    popl %ebx
    popl %ecx
    movw %bx, %ss
    movl %ecx, %esp
    popw %es
    popw %ds
    popal
    iret
    .lcomm \stack, 512
.endm

    ENTRY dos_serial_entry, dos_serial_interrupt, serial_stack
    ENTRY dos_timer_entry, dos_timer_interrupt, timer_stack
    ENTRY dos_break_entry, dos_break_interrupt, break_stack
