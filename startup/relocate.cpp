// RelocateImage for the machine the image is built for: the relative
// relocation type comes from startup/<machine>/arch.h, found through the
// include path. Compiled without sanitizers, stack protector or jump tables in
// the image; see relocate.h for what it may not touch before relocation.
#include "arch.h"
#include "startup/relocate.h"

extern "C" EFI_STATUS EFIAPI RelocateImage(TargetFormat::Address ImageBase, const TargetFormat::Dyn* Dynamic) {
  return RelocateWith<TargetFormat, R_TARGET_RELATIVE>(ImageBase, Dynamic);
}
