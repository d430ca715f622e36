/* Added to the linker's own script for the program without a C library.
   Nothing loads the program but the kernel, which reads no dynamic section:
   the sections for a dynamic loader are left out, and the program's start
   applies the relocations itself, from the two tables between the symbols
   below. Works with GNU ld and with lld. */
SECTIONS {
  /DISCARD/ : { *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
  /* lld's own section for the calls of ifuncs; GNU ld puts them in .plt.
     Named here so that both linkers know it in the check below. */
  .iplt : { *(.iplt) }
}
INSERT AFTER .text;

/* The linkers for AArch64 and RISC-V 64 pack no relocations, and their own
   scripts name no section for packed ones; named here, it is there for the
   symbols below on every processor. */
SECTIONS {
  .relr.dyn : { *(.relr.dyn) }
}
INSERT AFTER .rela.dyn;

/* A table the link leaves empty may be left out too; then its bounds are
   an empty range, at an address inside the executable. */
__digitsum_relocations_start = SIZEOF(.rela.dyn) ? ADDR(.rela.dyn) : ADDR(.text);
__digitsum_relocations_end = SIZEOF(.rela.dyn) ? ADDR(.rela.dyn) + SIZEOF(.rela.dyn) : ADDR(.text);
__digitsum_packed_relocations_start = SIZEOF(.relr.dyn) ? ADDR(.relr.dyn) : ADDR(.text);
__digitsum_packed_relocations_end = SIZEOF(.relr.dyn) ? ADDR(.relr.dyn) + SIZEOF(.relr.dyn) : ADDR(.text);

/* The start applies relative relocations at a load address that is the
   bias from a link at 0, and prepares nothing else; a program that needs
   more would crash at its first instruction, so its link fails here. */
ASSERT(__executable_start == 0, "the program's start expects the executable linked at address 0");
ASSERT(SIZEOF(.plt) + SIZEOF(.iplt) + SIZEOF(.rela.plt) == 0, "an ifunc needs an IRELATIVE relocation, which the program's start does not apply (a call to an undefined function makes a PLT too)");
ASSERT(SIZEOF(.tdata) + SIZEOF(.tbss) == 0, "thread-local storage needs a thread pointer, which the program's start does not set up");
ASSERT(SIZEOF(.preinit_array) + SIZEOF(.init_array) + SIZEOF(.ctors) == 0, "the program's start runs no static constructors");
