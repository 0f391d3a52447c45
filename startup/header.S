// PE32+ headers of the image (PE32 on the 32-bit machines): DOS stub header,
// PE signature, COFF file header, optional header and section table, laid out
// field by field. The image is
// linked at 0, so every RVA below is also a file offset. Values that depend on
// the layout are differences of symbols, never typed here: ImageEntry (the
// entry stub), HeadersEnd (below) and __ImageEnd (layout.ld). Each difference
// is taken from a label of this file, so the assembler emits a PC-relative
// relocation that the linker resolves; an absolute 32-bit one would be refused
// in a shared object by GNU ld for x86-64.

#include "arch.h"  // startup/<architecture>/arch.h, chosen by the include path
#include "startup/pe.h"

// PE32 and PE32+ differ in the optional header alone: its magic, PE32's
// BaseOfData, and the width of ImageBase and the four stack and heap sizes.
#if __SIZEOF_POINTER__ == 4
#define OPTIONAL_HEADER_MAGIC IMAGE_NT_OPTIONAL_HDR32_MAGIC
#define ADDRESS_FIELD .long
#else
#define OPTIONAL_HEADER_MAGIC IMAGE_NT_OPTIONAL_HDR64_MAGIC
#define ADDRESS_FIELD .quad
#endif

    .section .header, "a"
    .globl ImageStart
    .hidden ImageStart
ImageStart:
// IMAGE_DOS_HEADER: UEFI loaders read e_magic and e_lfanew only.
    .ascii "MZ"                              // e_magic
    .fill 58, 1, 0                           // e_cblp .. e_res2
    .long PeSignature - ImageStart           // e_lfanew

PeSignature:
    .ascii "PE\0\0"                          // Signature

// IMAGE_FILE_HEADER
    .short IMAGE_FILE_MACHINE_TARGET         // Machine
    .short (SectionTableEnd - SectionTable) / 40  // NumberOfSections
    .long 0                                  // TimeDateStamp: none, for reproducible builds
    .long 0                                  // PointerToSymbolTable
    .long 1                                  // NumberOfSymbols (there is no symbol table)
    .short OptionalHeaderEnd - OptionalHeader  // SizeOfOptionalHeader
    // RELOCS_STRIPPED stays clear: some loaders refuse to place such an image
    // anywhere but its ImageBase, and the image relocates itself.
    .short IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LINE_NUMS_STRIPPED | IMAGE_FILE_DEBUG_STRIPPED  // Characteristics

// IMAGE_OPTIONAL_HEADER64 (IMAGE_OPTIONAL_HEADER32)
OptionalHeader:
    .short OPTIONAL_HEADER_MAGIC             // Magic: PE32+ (PE32)
    .byte 0x02                               // MajorLinkerVersion
    .byte 0x14                               // MinorLinkerVersion
    .long __ImageEnd - HeadersEnd            // SizeOfCode
    .long 0                                  // SizeOfInitializedData
    .long 0                                  // SizeOfUninitializedData
    .long ImageEntry - ImageStart            // AddressOfEntryPoint
    .long ImageEntry - ImageStart            // BaseOfCode
#if __SIZEOF_POINTER__ == 4
    .long ImageEntry - ImageStart            // BaseOfData: the one section holds the data too
#endif
    ADDRESS_FIELD 0                          // ImageBase
    .long 0x20                               // SectionAlignment
    .long 0x8                                // FileAlignment
    .short 0                                 // MajorOperatingSystemVersion
    .short 0                                 // MinorOperatingSystemVersion
    .short 0                                 // MajorImageVersion
    .short 0                                 // MinorImageVersion
    .short 0                                 // MajorSubsystemVersion
    .short 0                                 // MinorSubsystemVersion
    .long 0                                  // Win32VersionValue
    .long __ImageEnd - ImageStart            // SizeOfImage
    .long HeadersEnd - ImageStart            // SizeOfHeaders
    .long 0                                  // CheckSum
    .short IMAGE_SUBSYSTEM_EFI_APPLICATION   // Subsystem
    .short 0                                 // DllCharacteristics
    ADDRESS_FIELD 0                          // SizeOfStackReserve
    ADDRESS_FIELD 0                          // SizeOfStackCommit
    ADDRESS_FIELD 0                          // SizeOfHeapReserve
    ADDRESS_FIELD 0                          // SizeOfHeapCommit
    .long 0                                  // LoaderFlags
    .long (DataDirectoriesEnd - DataDirectories) / 8  // NumberOfRvaAndSizes
DataDirectories:
    .quad 0                                  // Export Table
    .quad 0                                  // Import Table
    .quad 0                                  // Resource Table
    .quad 0                                  // Exception Table
    .quad 0                                  // Certificate Table (a signing tool fills it in)
    .quad 0                                  // Base Relocation Table: none, the image relocates itself
DataDirectoriesEnd:
OptionalHeaderEnd:

// Section table. ".reloc" covers nothing; ".text" covers everything from the
// end of the headers to the end of the image: code, constants and the dynamic
// array, readable, writable and executable.
SectionTable:
    .ascii ".reloc\0\0"                      // Name
    .long 0                                  // VirtualSize
    .long 0                                  // VirtualAddress
    .long 0                                  // SizeOfRawData
    .long 0                                  // PointerToRawData
    .long 0                                  // PointerToRelocations
    .long 0                                  // PointerToLinenumbers
    .short 0                                 // NumberOfRelocations
    .short 0                                 // NumberOfLinenumbers
    // Characteristics
    .long IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_ALIGN_1BYTES | IMAGE_SCN_MEM_DISCARDABLE | IMAGE_SCN_MEM_READ

    .ascii ".text\0\0\0"                     // Name
    .long __ImageEnd - HeadersEnd            // VirtualSize
    .long HeadersEnd - ImageStart            // VirtualAddress
    .long __ImageEnd - HeadersEnd            // SizeOfRawData
    .long HeadersEnd - ImageStart            // PointerToRawData
    .long 0                                  // PointerToRelocations
    .long 0                                  // PointerToLinenumbers
    .short 0                                 // NumberOfRelocations
    .short 0                                 // NumberOfLinenumbers
    // Characteristics
    .long IMAGE_SCN_CNT_CODE | IMAGE_SCN_ALIGN_16BYTES | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE
SectionTableEnd:
    .globl HeadersEnd
    .hidden HeadersEnd
HeadersEnd:
