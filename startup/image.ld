/* The shipped image: the common layout, and no relocation entries at all, so
 * that RelocateImage finds nothing to patch and no stored pointer exists. */
INCLUDE layout.ld

ASSERT(SIZEOF(.rela.dyn) == 0 && SIZEOF(.rel.dyn) == 0, "the image needs relocation entries: a pointer stored in data, or an address in a constant initialiser (a table of string pointers?)")
