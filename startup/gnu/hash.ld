/* GNU ld: it always writes DT_HASH for a shared object and fails when the
 * table is discarded, so the table stays, behind the image end. */
.hash : { *(.hash) }
