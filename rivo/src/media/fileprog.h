// File programs read through the RVF reader: the reader operations of the
// program registry (ProgramFileOps) over libmoru's RVFReader.
#ifndef RIVO_FILEPROG_H
#define RIVO_FILEPROG_H

// Installs the operations (ProgramSetFileOps); file programs then exist when
// SERVER EnableFilePrg is set. Call before ServerCreate.
void FileProgramInstall(void);

#endif
