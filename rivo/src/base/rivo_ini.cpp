/*
 * Binds the profile functions of namespace rivo to libmoru's engine by passing g_IniRivo, the
 * server's settings, along with the caller's arguments. Calls that name a file do this each time.
 * For handles only ProfileInit passes the settings; the reads and ProfileUninit work from the
 * handle alone.
 */
#include "base/rivo_ini.h"

namespace rivo {

int read_profile_string(const char *section, const char *key, char *value, int size,
                        const char *default_value, const char *file)
{
    return IniReadString(&g_IniRivo, section, key, value, size, default_value, file);
}

int read_profile_int(const char *section, const char *key, int default_value, const char *file)
{
    return IniReadInt(&g_IniRivo, section, key, default_value, file);
}

int write_profile_string(const char *section, const char *key, const char *value, const char *file)
{
    return IniWriteString(&g_IniRivo, section, key, value, file);
}

int write_profile_int(const char *section, const char *key, int value, const char *file)
{
    return IniWriteInt(&g_IniRivo, section, key, value, file);
}

int check_profile_key(const char *section, const char *key, const char *file)
{
    return IniCheckKey(&g_IniRivo, section, key, file);
}

// When file is the INI text itself, the shortened text is written over the argument despite the
// const, so it must lie in writable memory and not be a string literal.
int remove_profile_key(const char *section, const char *key, const char *file)
{
    return IniRemoveKey(&g_IniRivo, section, key, file);
}

int remove_profile_section(const char *section, const char *file)
{
    return IniRemoveSection(&g_IniRivo, section, file);
}

ProfileHandle *ProfileInit(const char *file) { return IniProfileInit(&g_IniRivo, file); }

int ProfileGetStr(const char *section, const char *key, char *value, int size,
                  const char *default_value, const ProfileHandle *pHandle)
{
    // The leading :: picks the library's function; an unqualified name would also find this
    // wrapper.
    return ::ProfileGetStr(section, key, value, size, default_value, pHandle);
}

int ProfileGetVal(const char *section, const char *key, int *pnValue, int default_value,
                  const ProfileHandle *pHandle)
{
    // The number leaves through pnValue, which keeps the return value for the engine's result.
    return ::ProfileGetVal(section, key, pnValue, default_value, pHandle);
}

int ProfileGetInt(const char *section, const char *key, int default_value, const ProfileHandle *pHandle)
{
    return ::ProfileGetInt(section, key, default_value, pHandle);
}

int ProfileIsSectionExisted(const char *section, const ProfileHandle *pHandle)
{
    return ::ProfileIsSectionExisted(section, pHandle);
}

void ProfileUninit(ProfileHandle *pHandle) { ::ProfileUninit(pHandle); }

int MergeIniFile(const char *dest_file, const char *src_file)
{
    return IniMergeFile(&g_IniRivo, dest_file, src_file);
}

int Update2IniFile(const char *ini_file, const char *content)
{
    return IniUpdateFile(&g_IniRivo, ini_file, content);
}

} // namespace rivo
