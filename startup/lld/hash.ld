/* LLD: no DT_HASH. Nothing in the image or the firmware looks symbols up, and
 * LLD leaves the tag out when the table is discarded (GNU ld cannot). */
/DISCARD/ : { *(.hash) }
