/* Added to the linker's own script for the program without a C library.
   Nothing loads the program but the kernel, which reads no dynamic section:
   the sections for a dynamic loader are left out, and the program's start
   applies the relocations itself, between the two symbols below. */
SECTIONS {
  /DISCARD/ : { *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
INSERT AFTER .text;

/* The linkers for AArch64 and RISC-V 64 pack no relocations and their own
   scripts name no section for packed ones; named here, it is there for the
   check below on every processor. */
SECTIONS {
  .relr.dyn : { *(.relr.dyn) }
}
INSERT AFTER .rela.dyn;

__digitsum_relocations_start = ADDR(.rela.dyn);
__digitsum_relocations_end = ADDR(.rela.dyn) + SIZEOF(.rela.dyn);

/* The start applies relocations of the plain kind, at a load address that is
   the bias from a link at 0; a link that packs them or places the program
   elsewhere would leave them wrong, so it fails here instead. */
ASSERT(SIZEOF(.relr.dyn) == 0, "packed relative relocations (-z pack-relative-relocs) are not applied by the program's start");
ASSERT(__executable_start == 0, "the program's start expects the executable linked at address 0");
