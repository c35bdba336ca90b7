// The streaming server's INI profile: libmoru's engine with the server's settings
// (g_IniRivo). Differences from libmoru's functions:
// - a file argument that starts with "[" and holds a line feed is the INI text
//   itself (besides "inmem:"), for the reads and the removals; removals write the
//   shortened text back over the whole argument;
// - MergeIniFile and Update2IniFile apply key lines ended by CR LF or a lone LF
//   and a last line without a line end; Update2IniFile prints "[%s]\r\n".
// Results, ownership and the text rules are those of inifile.h.
#ifndef RIVO_INI_H
#define RIVO_INI_H

#include "ini/inifile.h"

namespace rivo {

using ::ProfileHandle;

int read_profile_string(const char *section, const char *key, char *value, int size,
                        const char *default_value, const char *file);
int read_profile_int(const char *section, const char *key, int default_value, const char *file);
int write_profile_string(const char *section, const char *key, const char *value, const char *file);
int write_profile_int(const char *section, const char *key, int value, const char *file);
int check_profile_key(const char *section, const char *key, const char *file);
int remove_profile_key(const char *section, const char *key, const char *file);
int remove_profile_section(const char *section, const char *file);

ProfileHandle *ProfileInit(const char *file);
int ProfileGetStr(const char *section, const char *key, char *value, int size,
                  const char *default_value, const ProfileHandle *pHandle);
int ProfileGetVal(const char *section, const char *key, int *pnValue, int default_value,
                  const ProfileHandle *pHandle);
int ProfileGetInt(const char *section, const char *key, int default_value,
                  const ProfileHandle *pHandle);
int ProfileIsSectionExisted(const char *section, const ProfileHandle *pHandle);
void ProfileUninit(ProfileHandle *pHandle);

int MergeIniFile(const char *dest_file, const char *src_file);
int Update2IniFile(const char *ini_file, const char *content);

} // namespace rivo

#endif
