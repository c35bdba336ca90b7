// The device configuration file (radazed.cfg) as data: every section and key,
// its type, pusher's default, the field a reader holds it in, and what the
// merge and the upload text do with it. The configuration model, the merge and
// the upload text walk this one table instead of naming keys in code.
//
// Names: CFG_SEC_* and CFG_KEY_* are the exact texts of the file. Numbered
// kinds are printf forms (*_FMT, one %d): sections "VI_CHN_CFG%d" (0..3), keys
// "UserName%d" (0..9), "GPIn%d_Actions", "Preset%d" (1..64), ...
//
// The table is plain data and stays so: one row per line in cfgschema.cpp;
// tests/kit/cfgschema.py reads the rows from the source text.
#ifndef PUSHER_CFGSCHEMA_H
#define PUSHER_CFGSCHEMA_H

// ---------------------------------------------------------------- limits

// The by-path INI functions handle texts of at most this many bytes, so the
// whole file must stay below it.
#define CFG_MAX_FILE_BYTES 6143
// A changes file may carry texts of up to CFG_TEXT_FIELD - 1 characters.
#define CFG_TEXT_FIELD 128

#define CFG_MAX_NUMBERED 4      // sections of each numbered kind, numbered from 0
#define CFG_MAX_VI_CHN_CFGS CFG_MAX_NUMBERED
#define CFG_MAX_VE_CFGS CFG_MAX_NUMBERED
#define CFG_MAX_AI_CHN_CFGS CFG_MAX_NUMBERED
#define CFG_MAX_AE_CFGS CFG_MAX_NUMBERED
#define CFG_MAX_PROG_CHNS CFG_MAX_NUMBERED
#define CFG_MAX_USERS 10        // viewer accounts UserName0..9, UserDevList0..9
#define CFG_MAX_COVER_RGNS 4    // CoverRgn0..3
#define CFG_MAX_REC_SCHEDULES 4 // RecSchedule0..3
#define CFG_MAX_MD_AREAS 5      // MDArea0..4 (MDCount 0..5)
#define CFG_MAX_OSD_ITEMS 4     // OSDItem0..3
#define CFG_MAX_GPINS 4         // GPIn0..3, GPIn0_Actions..
#define CFG_MAX_GPOUTS 4        // GPOut0..3
#define CFG_MAX_WEP_KEYS 4      // WepKey0..3
#define CFG_MAX_PTZ_PRESETS 64  // Preset1..64 (the ONVIF service may add more, up to 255)
#define CFG_USER_LEVEL_DELETED 3 // UserLevel<i>=3 in a changes file removes account i

// ---------------------------------------------------------------- sections

#define CFG_SEC_MAIN "MAIN"
#define CFG_SEC_USERS "USERS"
#define CFG_SEC_UPDATE "UPDATE"
#define CFG_SEC_NETWORK "NETWORK"
#define CFG_SEC_STORAGE "STORAGE"
#define CFG_SEC_SERVER "SERVER"
#define CFG_SEC_VIPUBLIC "VIPUBLIC"
#define CFG_SEC_VI_CHN_CFG_FMT "VI_CHN_CFG%d"
#define CFG_SEC_AI_CHN_CFG_FMT "AI_CHN_CFG%d"
#define CFG_SEC_VE_CFG_FMT "VE_CFG%d"
#define CFG_SEC_AE_CFG_FMT "AE_CFG%d"
#define CFG_SEC_PROG_CHN_FMT "PROG_CHN%d"
#define CFG_SEC_ALARM "ALARM"
#define CFG_SEC_SMTP "SMTP"
#define CFG_SEC_SEND2FTP "SEND2FTP"
#define CFG_SEC_PPPOE "PPPOE"
#define CFG_SEC_UPNP "UPNP"
#define CFG_SEC_TUNLO "TUNLO"
#define CFG_SEC_PTZ "PTZ"
#define CFG_SEC_RMASSIST "RMASSIST"
#define CFG_SEC_RES_SPEC "RES_SPEC"
#define CFG_SEC_WIFI "WIFI"
#define CFG_SEC_TRANSFER "TRANSFER"
#define CFG_SEC_USERCTRL "USERCTRL"
#define CFG_SEC_ONVIF "ONVIF"
#define CFG_SEC_PTZNODE1 "PTZNODE1"

// ---------------------------------------------------------------- keys
// One constant per key text; a text used in several sections has one constant.

// MAIN
#define CFG_KEY_VERSION "Version"
#define CFG_KEY_BOARDTYPE "BoardType"
#define CFG_KEY_VENDOR "Vendor"
#define CFG_KEY_MODEL "Model"
#define CFG_KEY_HARDWAREID "HardwareId"
#define CFG_KEY_VENDER "Vender" // a key of its own, distinct from Vendor
#define CFG_KEY_BRAND "Brand"
#define CFG_KEY_NUMVICHNCFGS "NumViChnCfgs"
#define CFG_KEY_NUMVECFGS "NumVeCfgs"
#define CFG_KEY_NUMAICHNCFGS "NumAiChnCfgs"
#define CFG_KEY_NUMAECFGS "NumAeCfgs"
#define CFG_KEY_NUMPROGCHNS "NumProgChns"
#define CFG_KEY_MAXPROGCHNS "MaxProgChns"
#define CFG_KEY_ANNOUNCEUSER "AnnounceUser"
#define CFG_KEY_ANNOUNCEPWD "AnnouncePwd"
#define CFG_KEY_HTTPPORT "HttpPort"
#define CFG_KEY_FTPPORT "FtpPort" // also SEND2FTP
#define CFG_KEY_FTPROOT "FtpRoot"
#define CFG_KEY_TIMEZONE "Timezone"
#define CFG_KEY_NTPSERVERADDR "NtpServerAddr"
#define CFG_KEY_NTPSERVERADDR2 "NtpServerAddr2"
#define CFG_KEY_USENTP "UseNtp"
#define CFG_KEY_AUDIOINTYPE "AudioInType"
#define CFG_KEY_AUDIOINVOL "AudioInVol"
#define CFG_KEY_DEVICEGUID "DeviceGuid"

// USERS, USERCTRL
#define CFG_KEY_SUPERUSER "SuperUser"
#define CFG_KEY_SUPERPWD "SuperPwd"
#define CFG_KEY_NUMUSERS "NumUsers"
#define CFG_KEY_USERNAME_FMT "UserName%d"
#define CFG_KEY_USERPWD_FMT "UserPwd%d"
#define CFG_KEY_USERLEVEL_FMT "UserLevel%d"
#define CFG_KEY_USERDEVLIST_FMT "UserDevList%d"

// UPDATE
#define CFG_KEY_UPDATESERVER "UpdateServer"
#define CFG_KEY_UPDATEFILE "UpdateFile"

// NETWORK
#define CFG_KEY_MACADDR "MacAddr"
#define CFG_KEY_IPADDR "IpAddr"
#define CFG_KEY_AUTOFETCHIP "AutoFetchIp"
#define CFG_KEY_NETMASK "Netmask"
#define CFG_KEY_GATEWAY "Gateway"
#define CFG_KEY_DOMAINNAME "DomainName"
#define CFG_KEY_DDNSUSER "DdnsUser"
#define CFG_KEY_DDNSPWD "DdnsPwd"
#define CFG_KEY_HOSTNAME "HostName"
#define CFG_KEY_AUTOFETCHDNS "AutoFetchDns"
#define CFG_KEY_DNSSERVER "DnsServer"
#define CFG_KEY_DNSSERVER2 "DnsServer2"
#define CFG_KEY_INTERFACE "Interface"

// STORAGE
#define CFG_KEY_RECORDENABLE "RecordEnable"
#define CFG_KEY_STORAGETYPE "StorageType"
#define CFG_KEY_RECORDPATH "RecordPath"
#define CFG_KEY_PRERECORDLEN "PreRecordLen"
#define CFG_KEY_MINUTEPERFILE "MinutePerFile"
#define CFG_KEY_AUTODELOLDFILE "AutoDelOldFile"
#define CFG_KEY_SNAPPATH "SnapPath"

// SERVER
#define CFG_KEY_LISTENPORT "ListenPort"
#define CFG_KEY_LISTENIP "ListenIp"
#define CFG_KEY_ENABLERTSP "EnableRtsp"
#define CFG_KEY_ENABLEHTTPPROXY "EnableHttpProxy"
#define CFG_KEY_CACHELIMIT "CacheLimit"
#define CFG_KEY_UDPSTARTPORT "UdpStartPort"
#define CFG_KEY_UDPENDPORT "UdpEndPort"
#define CFG_KEY_ENABLEANONYMOUSVIEWER "EnableAnonymousViewer"
#define CFG_KEY_ENABLELOWENERGY "EnableLowEnergy"
#define CFG_KEY_AUTHTYPE "AuthType"
#define CFG_KEY_SESSIONBUFSIZE "SessionBufSize"
#define CFG_KEY_CONNECTLIMIT "ConnectLimit"
#define CFG_KEY_HTTPPROXYTARGETIP "HttpProxyTargetIp"
#define CFG_KEY_HTTPPROXYTARGETPORT "HttpProxyTargetPort"
#define CFG_KEY_HTTPPROXYLISTENPORT "HttpProxyListenPort"
#define CFG_KEY_ENABLEUNET "EnableUnet"
#define CFG_KEY_ENABLEFILEPRG "EnableFilePrg"
#define CFG_KEY_AUTODROPDATAWHENCROWDED "AutoDropDataWhenCrowded"
#define CFG_KEY_ENABLERTCP "EnableRtcp"
#define CFG_KEY_CONTROLUSERS "ControlUsers"
#define CFG_KEY_LIVETIME "LiveTime"
#define CFG_KEY_LOGFILE "LogFile"

// VIPUBLIC
#define CFG_KEY_DUALINPUT "DualInput"
#define CFG_KEY_AUTOSWITCH "AutoSwitch"
#define CFG_KEY_SWITCHTIME "SwitchTime"
#define CFG_KEY_DEFVIDEOINPUT "DefVideoInput"
#define CFG_KEY_INPUTMODE "InputMode"
#define CFG_KEY_WORKMODE "WorkMode"

// media sections (several kinds share Name, Width, Height, Resolution, Bitrate)
#define CFG_KEY_NAME "Name" // also PTZ, PTZNODE1
#define CFG_KEY_SENSORTYPE "SensorType"
#define CFG_KEY_INPUTNORM "InputNorm"
#define CFG_KEY_VIDEV "ViDev"
#define CFG_KEY_VICHN "ViChn"
#define CFG_KEY_WIDTH "Width"
#define CFG_KEY_HEIGHT "Height"
#define CFG_KEY_BOUNDS "Bounds"
#define CFG_KEY_CAPSEL "CapSel"
#define CFG_KEY_DOWNSCALE "DownScale"
#define CFG_KEY_YUVFORMAT "YuvFormat"
#define CFG_KEY_BRIGHTNESS "Brightness"
#define CFG_KEY_CONTRAST "Contrast"
#define CFG_KEY_HUE "Hue"
#define CFG_KEY_SATURATION "Saturation"
#define CFG_KEY_VFR "VFR"
#define CFG_KEY_NUMCOVERRGNS "NumCoverRgns"
#define CFG_KEY_COVERRGN_FMT "CoverRgn%d"
#define CFG_KEY_SOURCETOKEN "SourceToken"
#define CFG_KEY_AIDEV "AiDev"
#define CFG_KEY_AICHN "AiChn"
#define CFG_KEY_VIDEOENCFORMAT "VideoEncFormat"
#define CFG_KEY_RESOLUTION "Resolution"
#define CFG_KEY_BITRATE "Bitrate"
#define CFG_KEY_FPS "FPS"
#define CFG_KEY_GOP "GOP"
#define CFG_KEY_VBR "VBR"
#define CFG_KEY_PICLEVEL "PicLevel"
#define CFG_KEY_MAXDELAY "MaxDelay"
#define CFG_KEY_AUDIOENCFORMAT "AudioEncFormat"
#define CFG_KEY_SAMPLERATE "SampleRate"

// PROG_CHN
#define CFG_KEY_PROGENABLE "ProgEnable"
#define CFG_KEY_CHNSTREAMINDEX "ChnStreamIndex"
#define CFG_KEY_VICHNCFG "ViChnCfg"
#define CFG_KEY_VECFG "VeCfg"
#define CFG_KEY_AICHNCFG "AiChnCfg"
#define CFG_KEY_AECFG "AeCfg"
#define CFG_KEY_TARGETURL "TargetURL"
#define CFG_KEY_GROUPNAME "GroupName"
#define CFG_KEY_NICKNAME "NickName"
#define CFG_KEY_SUPPORTRES "SupportRes"
#define CFG_KEY_AIENABLE "AiEnable"
#define CFG_KEY_AOENABLE "AoEnable"
#define CFG_KEY_AODEV "AoDev"
#define CFG_KEY_AOCHN "AoChn"
#define CFG_KEY_ENABLEDATATRACK "EnableDataTrack"
#define CFG_KEY_ENABLEJPEGSNAP "EnableJpegSnap"
#define CFG_KEY_RECSCHEDULECOUNT "RecScheduleCount"
#define CFG_KEY_RECSCHEDULE_FMT "RecSchedule%d"
#define CFG_KEY_MDENABLE "MDEnable"
#define CFG_KEY_MDSENSITIVITY "MDSensitivity"
#define CFG_KEY_MDTESTFRAME "MDTestFrame"
#define CFG_KEY_MDCOUNT "MDCount"
#define CFG_KEY_MDAREA_FMT "MDArea%d"
#define CFG_KEY_OSDCOUNT "OSDCount"
#define CFG_KEY_OSDITEM_FMT "OSDItem%d"
#define CFG_KEY_FIXED "Fixed"

// ALARM
#define CFG_KEY_ALARMENABLE "AlarmEnable"
#define CFG_KEY_MDACTIONS "MDActions"
#define CFG_KEY_FAULTACTIONS "FaultActions"
#define CFG_KEY_MDALARMINTERVAL "MDAlarmInterval"
#define CFG_KEY_RECORDINSECONDS "RecordInSeconds"
#define CFG_KEY_GPOUTINTERVAL "GPOutInterval"
#define CFG_KEY_NUMGPINS "NumGPIns"
#define CFG_KEY_NUMGPOUTS "NumGPOuts"
#define CFG_KEY_GPIN_FMT "GPIn%d"
#define CFG_KEY_GPIN_ACTIONS_FMT "GPIn%d_Actions"
#define CFG_KEY_GPOUT_FMT "GPOut%d"
#define CFG_KEY_HWRESETIO "HWResetIO"
#define CFG_KEY_IREDSWITCHIO "IredSwitchIO"
#define CFG_KEY_WORKSIGNALOUT "WorkSignalOut"

// SMTP, SEND2FTP (SEND2FTP also has FtpPort)
#define CFG_KEY_SMTPSERVER "SmtpServer"
#define CFG_KEY_USERNAME "UserName"
#define CFG_KEY_PASSWORD "Password"
#define CFG_KEY_SENDER "Sender"
#define CFG_KEY_RECEIVER "Receiver"
#define CFG_KEY_FTPSERVER "FtpServer"
#define CFG_KEY_REMOTEPATH "RemotePath"

// PPPOE
#define CFG_KEY_PPPENABLE "PppEnable"
#define CFG_KEY_PPPTYPE "PppType"
#define CFG_KEY_PPPUSER "PppUser"
#define CFG_KEY_PPPPWD "PppPwd"
#define CFG_KEY_PPPNUM "PppNum"
#define CFG_KEY_PPPAPN "PppApn"

// UPNP, TUNLO
#define CFG_KEY_UPNPENABLE "UpnpEnable"
#define CFG_KEY_WANPORTBASEOFFSET "WanPortBaseOffset"
#define CFG_KEY_MAPPEDLISTENPORT "MappedListenPort"
#define CFG_KEY_MAPPEDHTTPPORT "MappedHttpPort"
#define CFG_KEY_MAPPEDFTPPORT "MappedFtpPort"
#define CFG_KEY_TUNLOENABLE "TunloEnable"
#define CFG_KEY_TUNLOSERVERADDR "TunloServerAddr"
#define CFG_KEY_TUNLOSERVERPORT "TunloServerPort"

// PTZ, PTZNODE1
#define CFG_KEY_PTZENABLE "PtzEnable"
#define CFG_KEY_BAUD "Baud"
#define CFG_KEY_ADDRESS "Address" // written by the merge
#define CFG_KEY_ADRESS "Adress"   // read by the ONVIF service: a key of its own
#define CFG_KEY_PROTOCOL "Protocol"
#define CFG_KEY_DIRECTION "Direction"
#define CFG_KEY_AUTONAVIGATE "AutoNavigate"
#define CFG_KEY_PRESET_FMT "Preset%d"
#define CFG_KEY_PRESETNUM "PresetNum"
#define CFG_KEY_PTZTIMEOUT "PTZTimeout"
#define CFG_KEY_PANTILTSPEEDXY "PanTiltSpeedXY"
#define CFG_KEY_PANTILTLIMITS "PanTiltLimits"
#define CFG_KEY_ZOOMLIMITS "ZoomLimits"
#define CFG_KEY_HOMEPOSITION "HomePosition"
#define CFG_KEY_NODETOKEN "NodeToken"
#define CFG_KEY_MAXPRESETS "MaxPresets"
#define CFG_KEY_HOMESUPPORTED "HomeSupported"

// RMASSIST
#define CFG_KEY_RMASSISTENABLE "RmAssistEnable"
#define CFG_KEY_CLI_LOCALPORT "CLI_LocalPort"
#define CFG_KEY_CLI_WANPORT "CLI_WanPort"
#define CFG_KEY_CLI_LOCALIP "CLI_LocalIp"
#define CFG_KEY_CLI_PWDHASH "CLI_PwdHash" // crypt(3) SHA-512 hash of the console password

// RES_SPEC: <resolution name>.fps and <resolution name>.bitrate
#define CFG_KEY_QCIF_FPS "QCIF.fps"
#define CFG_KEY_QCIF_BITRATE "QCIF.bitrate"
#define CFG_KEY_CIF_FPS "CIF.fps"
#define CFG_KEY_CIF_BITRATE "CIF.bitrate"
#define CFG_KEY_2CIF_FPS "2CIF.fps"
#define CFG_KEY_2CIF_BITRATE "2CIF.bitrate"
#define CFG_KEY_4CIF_FPS "4CIF.fps"
#define CFG_KEY_4CIF_BITRATE "4CIF.bitrate"
#define CFG_KEY_1_0MEGA_FPS "1.0MEGA.fps"
#define CFG_KEY_1_0MEGA_BITRATE "1.0MEGA.bitrate"
#define CFG_KEY_2_0MEGA_FPS "2.0MEGA.fps"
#define CFG_KEY_2_0MEGA_BITRATE "2.0MEGA.bitrate"
#define CFG_KEY_CUSTOM_FPS "CUSTOM.fps"
#define CFG_KEY_CUSTOM_BITRATE "CUSTOM.bitrate"

// WIFI
#define CFG_KEY_USEWIRELESSLAN "UseWirelessLan"
#define CFG_KEY_DEVNAME "DevName"
#define CFG_KEY_SSID "Ssid"
#define CFG_KEY_ENCRYTYPE "EncryType"
#define CFG_KEY_AUTHMODE "AuthMode"
#define CFG_KEY_WPAKEY "WpaKey"
#define CFG_KEY_WEPKEY_FMT "WepKey%d"
#define CFG_KEY_WEPKEYID "WepKeyID"

// TRANSFER
#define CFG_KEY_MAXTHRESHOLD "MaxThreshold"
#define CFG_KEY_MINTHRESHOLD "MinThreshold"

// ONVIF
#define CFG_KEY_NEEDAUTH "NeedAuth"
#define CFG_KEY_DISCOVERABLE "Discoverable"
#define CFG_KEY_DEVICEUUID "DeviceUuid"

// ---------------------------------------------------------------- the table

// Value types. A multi value is a text of numbers, e.g. "%d,%d,%d".
#define CFG_T_INT 0
#define CFG_T_TEXT 1
#define CFG_T_MULTI 2

// Row flags (also used on sections where noted).
#define CFG_F_NOREAD 0x0001    // pusher never reads it; the default fields are empty
#define CFG_F_MERGE 0x0002     // a changes file may carry it (row and section)
#define CFG_F_RANGE 0x0004     // the merge writes it only when nMin <= value <= nMax
#define CFG_F_NONEMPTY 0x0008  // the merge ignores an empty text
#define CFG_F_REBOOT 0x0010    // writing it counts a reboot
#define CFG_F_RIVO 0x0020      // writing it counts a restart of the streaming server
#define CFG_F_RERUN 0x0040     // writing it counts a restart of pusher
#define CFG_F_NOUPLOAD 0x0080  // cut from the upload text (row, or whole section);
                               // numbered sections: only below the model's count
#define CFG_F_NOUPLOAD0 0x0100 // cut from the upload text in section number 0 only
#define CFG_F_SECRET 0x0200    // a password or key: never logged
#define CFG_F_DEFINDEX 0x0400  // the default is the section's number
#define CFG_F_NOCOUNT 0x0800   // section: the merge does not count it as dirty

typedef struct CfgKeyDef {
    const char *pszSection; // section name, or its printf form for a numbered kind
    const char *pszKey;     // key name, or its printf form (one %d)
    int nType;              // CFG_T_*
    int nDefault;           // int: pusher's default when the key is missing
    const char *pszDefault; // text/multi: pusher's default; NULL when it has none
    int nWidth;             // text/multi: bytes of the reading field (holds nWidth-1
                            // characters); 0 for ints
    int nFlags;             // CFG_F_*
    int nMin, nMax;         // CFG_F_RANGE: the values the merge accepts
    int nFirst, nLast;      // printf key: the numbers it takes, inclusive
} CfgKeyDef;

// How the merge takes a section (CFG_F_MERGE): its rows as the key table
// says, or a function of its own (merge/cfgmerge.cpp holds one per kind). A
// numbered kind merges as many sections as the media model has of it.
enum CfgSecMerge {
    CFG_MERGE_ROWS = 0, // the key table's rows, nothing more
    CFG_MERGE_MAIN,
    CFG_MERGE_USERS,
    CFG_MERGE_NETWORK,
    CFG_MERGE_STORAGE,
    CFG_MERGE_SERVER,
    CFG_MERGE_VIPUBLIC,
    CFG_MERGE_VI_CHN,   // numbered: picture controls applied at once
    CFG_MERGE_AI_CHN,   // numbered: rows only
    CFG_MERGE_VE,       // numbered: the encoder's record
    CFG_MERGE_AE,       // numbered
    CFG_MERGE_PROG,     // numbered: programs, new ones up to MAIN NumProgChns
    CFG_MERGE_ALARM,
    CFG_MERGE_SMTP,
    CFG_MERGE_SEND2FTP,
    CFG_MERGE_PPPOE,
    CFG_MERGE_PTZ,
    CFG_MERGE_WIFI,
    CFG_MERGE_KINDS
};

typedef struct CfgSecDef {
    const char *pszName; // name, or printf form of a numbered kind
    int nCount;          // 1, or CFG_MAX_NUMBERED sections numbered 0..nCount-1
    int nFlags;          // CFG_F_MERGE, CFG_F_NOUPLOAD (whole section), CFG_F_NOCOUNT
    int nMerge;          // CFG_MERGE_*
} CfgSecDef;

// Sections in the merge's order; keys grouped by section in the same order.
extern const CfgSecDef g_CfgSections[];
extern const int g_nCfgSections;
extern const CfgKeyDef g_CfgKeys[];
extern const int g_nCfgKeys;

// Matches a concrete name against a name or printf form. A form matches when
// the name is its prefix, a decimal number nFirst..nLast written without sign
// or leading zeros, and its suffix; *pnIndex (may be NULL) gets the number, or
// -1 for a form without %d. 1 matched, 0 not (also for NULL arguments).
int CfgSchemaMatch(const char *pszForm, const char *pszName, int nFirst, int nLast,
                   int *pnIndex);

// The section definition of a concrete section name ("VI_CHN_CFG2"), exact
// and case-sensitive; *pnIndex (may be NULL) gets its number or -1.
// NULL when the name is not a section of the file.
const CfgSecDef *CfgSchemaFindSection(const char *pszSection, int *pnIndex);

// The row of a concrete section and key ("VI_CHN_CFG2", "CoverRgn1"), or NULL
// when the pair is unknown. The result points into g_CfgKeys (never freed).
const CfgKeyDef *CfgSchemaFind(const char *pszSection, const char *pszKey);
// The same, also giving the section's and the key's numbers (-1 for none);
// either pointer may be NULL.
const CfgKeyDef *CfgSchemaFindEx(const char *pszSection, const char *pszKey, int *pnSecIndex,
                                 int *pnKeyIndex);

#endif
