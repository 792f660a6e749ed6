/*
 * Sections that the device's library leaves out, added to the linker's own
 * script (INSERT keeps every other rule of it).
 *
 * .comment holds the compilers' version strings, of the C runtime's start
 * files as well as of the library, so no compiler flag can keep it out.
 * .eh_frame holds nothing but the start files' terminator: the library is
 * built without unwind tables and nothing unwinds through it.
 */
SECTIONS
{
  /DISCARD/ : { *(.comment) *(.eh_frame) }
}
INSERT AFTER .bss;
