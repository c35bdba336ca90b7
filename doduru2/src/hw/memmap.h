// SoC registers mapped through /dev/mem (through the device-I/O seam). Pages
// are mapped once and shared: a request inside a page range already mapped
// takes a reference on it instead of a second mapping.
//
// Ownership: the module keeps the mappings; each successful memmap is paired
// with one memunmap of an address inside the same mapping (usually the one
// returned). Safe from any thread.
#ifndef PUSHER_MEMMAP_H
#define PUSHER_MEMMAP_H

// Maps nSize bytes at physical address nPhysAddr (need not be page-aligned).
// The address of nPhysAddr in this process, or 0 (zero size, /dev/mem cannot be
// opened, the map fails, a range beyond the address space).
void *memmap(unsigned long nPhysAddr, unsigned long nSize);

// Drops one reference on the mapping that holds pVirtAddr; the last one unmaps
// it. 0, or -1 for an address no mapping holds (or a failed unmap).
int memunmap(void *pVirtAddr);

#endif
