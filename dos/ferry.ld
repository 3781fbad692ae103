/* The MZ executable, made by the linker: a header of two paragraphs, the
   two code segments (CS, offsets from 0; dos/far.S), then the data segment
   (DS = ES = SS, offsets from 0): what the file holds (read-only data,
   data), then what DOS gives zeroed room for (bss, the stack). No
   relocations: the program finds its data segment in SS, which DOS sets
   from the header relative to where it loaded the program. */
OUTPUT_FORMAT(binary)
STACK_BYTES = 8704;  /* 7 KB the deepest measured (pc98run's report), and room */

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

    /* Segment 0: far_bridge at offset 0 (dos/far.S), then the entry. */
    .text 0 : AT(32) {
        KEEP(*(EXCLUDE_FILE(*segb_*) .text.bridge))
        *(.text.start)
        *(EXCLUDE_FILE(*segb_*) .text EXCLUDE_FILE(*segb_*) .text.*)
        . = ALIGN(16);
    }
    __codea_bytes = SIZEOF(.text);
    __codeb_paragraph = __codea_bytes / 16;

    /* Segment 1, linked at 0x10000 so that its functions' addresses say
       their segment (dos/far.S); tools/dos-segments names its objects. */
    .textb 0x10000 : AT(32 + __codea_bytes) {
        KEEP(*segb_*(.text.bridge))
        *segb_*(.text .text.*)
        . = ALIGN(16);
    }
    __codeb_bytes = SIZEOF(.textb);
    __code_bytes = __codea_bytes + __codeb_bytes;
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

    ASSERT(__codea_bytes <= 0x10000, "the code of segment 0 does not fit its 64 KB")
    ASSERT(__codeb_bytes <= 0x10000, "the code of segment 1 does not fit its 64 KB")
    ASSERT(far_bridge == 0 && "far_bridge.b" == 0x10000, "far_bridge is not at offset 0 of each code segment")
    ASSERT(__stack_top <= 0x10000, "the data, the session and the stack do not fit their 64 KB segment")

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*) }
}
