/* The MZ executable, made by the linker: a header of two paragraphs, the
   code segment (CS, offsets from 0, entry first), then the data segment
   (DS = ES = SS, offsets from 0): what the file holds (read-only data,
   data), then what DOS gives zeroed room for (bss, the stack). No
   relocations: the program finds its data segment in SS, which DOS sets
   from the header relative to where it loaded the program. */
OUTPUT_FORMAT(binary)
STACK_BYTES = 11264;

SECTIONS
{
    .header 0 : AT(0) {
        SHORT(0x5a4d)                                  /* "MZ" */
        SHORT(__file_bytes % 512)                      /* bytes in the last page */
        SHORT((__file_bytes + 511) / 512)              /* pages of 512 bytes */
        SHORT(0)                                       /* no relocations */
        SHORT(2)                                       /* header paragraphs */
        SHORT(__extra_paragraphs)                      /* least memory beyond the file */
        SHORT(__extra_paragraphs)                      /* and the most: no more than needed */
        SHORT(__data_paragraph)                        /* SS, from the load segment */
        SHORT(__stack_top)                             /* SP */
        SHORT(0)                                       /* checksum */
        SHORT(_start)                                  /* IP */
        SHORT(0)                                       /* CS, from the load segment */
        SHORT(0x1c)                                    /* where relocations would be */
        SHORT(0)                                       /* not an overlay */
        . = 32;
    }

    .text 0 : AT(32) {
        *(.text.start)
        *(.text .text.*)
        . = ALIGN(16);
    }
    __code_bytes = SIZEOF(.text);
    __data_paragraph = __code_bytes / 16;

    .data 0 : AT(32 + __code_bytes) {
        *(.rodata .rodata.*)
        *(.data .data.*)
        . = ALIGN(16);
    }
    __file_bytes = 32 + __code_bytes + SIZEOF(.data);

    .bss SIZEOF(.data) (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        __bss_end = .;
        . = ALIGN(16);
        . += STACK_BYTES;
        __stack_top = .;
    }
    __extra_paragraphs = (__stack_top - SIZEOF(.data) + 15) / 16;

    ASSERT(__code_bytes <= 0x10000, "the code does not fit its 64 KB segment")
    ASSERT(__stack_top <= 0x10000, "the data, the session and the stack do not fit their 64 KB segment")

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*) }
}
