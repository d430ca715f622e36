/* Added to the linker's own script for the program without a C library.
   Nothing loads the program but the kernel, which reads no dynamic section:
   the sections for a dynamic loader are left out, and the program's start
   applies the relocations itself, between the two symbols below. */
SECTIONS {
  /DISCARD/ : { *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
INSERT AFTER .text;

__digitsum_relocations_start = ADDR(.rela.dyn);
__digitsum_relocations_end = ADDR(.rela.dyn) + SIZEOF(.rela.dyn);
