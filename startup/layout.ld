/* Layout of the EFI image. It is linked at 0 and is its own memory image:
 * the PE headers (header.S) are its first bytes, every file offset equals the
 * RVA of the same byte, and the one PE section ".text" covers everything
 * behind the headers. The flat file is the bytes from 0 to __ImageEnd; the
 * linker's symbol tables for the dynamic array lie behind it, in the ELF only.
 *
 * image.ld adds the rules for the shipped image; a test image that carries
 * relocation entries on purpose uses this file alone. */

ENTRY(ImageEntry)

/* Every symbol defined here is hidden, as every symbol of the image: an
 * exported one would have the linker ask for symbolic binding, and with it
 * write a DT_FLAGS entry. */
PROVIDE_HIDDEN(__LinkerReservedGot = 0);  /* bytes of unused GOT the linker insists on; see .unwanted.got */

PHDRS {
  image PT_LOAD FLAGS(7);   /* one RWX region, as the PE section is */
  dynamic PT_DYNAMIC;
}

SECTIONS {
  . = 0;
  .text : {
    KEEP(*(.header))
    KEEP(*(.text.ImageEntry))
    *(.text .text.*)
    HIDDEN(__CodeEnd = .);
    /* .srodata, .sdata and .sbss: RISC-V compilers' small constants and data. */
    *(.rodata .rodata.* .srodata .srodata.*)
    HIDDEN(__ConstantsEnd = .);
    /* Zero-initialised data is stored too: the file is the whole image. */
    *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON)
  } :image

  .rela.dyn : { *(.rela.dyn .rela.*) } :image
  .rel.dyn : { *(.rel.dyn .rel.*) } :image   /* the 32-bit machines' REL entries */

  /* Collected only to be found empty (see the ASSERTs below). */
  .unwanted.plt : { *(.plt .iplt) } :image
  .unwanted.init : {
    *(.init_array .init_array.* .preinit_array .fini_array .fini_array.* .ctors .ctors.* .dtors .dtors.*)
  } :image

  .dynamic : ALIGN(16) { *(.dynamic) } :image :dynamic
  /* The zeros up to the closing 16 bytes read as further DT_NULL entries. */
  . = ALIGN(. + 16, 32) - 16;
  .image_tail : {
    QUAD(0)
    QUAD(ADDR(.dynamic))   /* where tools find the dynamic array; nothing reads it at run time */
    /* Section-relative, not absolute: the header reaches it by a PC-relative
     * relocation, which the linkers refuse against an absolute symbol. */
    HIDDEN(__ImageEnd = .);
  } :image

  INCLUDE hash.ld      /* per linker: lld/hash.ld or gnu/hash.ld */
  .gnu.hash : { *(.gnu.hash) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  /* Nothing may use a GOT. GNU ld for AArch64 reserves one all the same
   * (GOT[0] and the three .got.plt words for a dynamic linker, 32 bytes), so
   * that GCC build defines __LinkerReservedGot = 32 (startup/<arch>/arch.cmake);
   * GNU ld for RISC-V reserves GOT[0] (8 bytes), GNU ld for ARM the three
   * .got.plt words (12 bytes); LLD, and GNU ld for x86-64,
   * make none. It lies behind the image end, out
   * of the file, since no code reads it. */
  .unwanted.got : { *(.got .igot .got.plt .igot.plt) }

  /DISCARD/ : { *(.interp .comment .note .note.* .eh_frame .eh_frame_hdr .ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*) }
}


ASSERT(ImageStart == 0, "the PE headers must be the image's first bytes: is header.o first and .header kept?")
ASSERT(ImageEntry % 2 == 0, "ImageEntry is Thumb code: a loader enters the even entry address in ARM state, so the ARM stub must be ARM code")
ASSERT(HeadersEnd == ImageEntry, "ImageEntry must follow the section table directly: is .text.ImageEntry the first code?")
ASSERT(ImageEntry == 0x148 || ImageEntry == 0x138, "the headers must end at 0x148 (PE32+) or 0x138 (PE32): header.S changed size?")
ASSERT(__ImageEnd % 32 == 0, "the image end must be a multiple of SectionAlignment (0x20)")
ASSERT(ADDR(.image_tail) + 16 == __ImageEnd, "the image must end with the 16 bytes that name the dynamic array")
ASSERT(SIZEOF(.unwanted.got) <= __LinkerReservedGot, "a GOT was made: code reaches a symbol through it; is some code not compiled -fvisibility=hidden, or a symbol preemptible?")
ASSERT(SIZEOF(.unwanted.plt) == 0, "a PLT was made: code calls a function the image does not define, or one that is preemptible")
ASSERT(SIZEOF(.unwanted.init) == 0, "init or fini arrays were made: a static constructor or destructor ran into the image")
