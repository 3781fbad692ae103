/* A .COM: one segment, the code at 100h of its PSP, entry first. */
OUTPUT_FORMAT(binary)
SECTIONS
{
    . = 0x100;
    .text : { *(.start) *(.text*) }
    .rodata : { *(.rodata*) }
    .data : { *(.data*) }
    __bss_start = .;
    .bss : { *(.bss*) *(COMMON) }
    __bss_end = .;
    /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}
