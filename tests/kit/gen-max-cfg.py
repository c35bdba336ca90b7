#!/usr/bin/env python3
"""Writes a maximal radazed.cfg: every section and key of pusher's schema, four
sections of each numbered kind, every numbered key at its largest count
(10 accounts with their UserDevList, 64 PTZ presets, 5 motion areas, ...).
The file is far above the 6143 bytes the by-path INI functions handle, which is
what the tests of the INI engine and of the merge want from it.

usage: gen-max-cfg.py [--fill] [PATH]   (stdout without PATH)
  --fill  pad every plain text value to the width of its field minus one
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cfgschema  # noqa: E402

RES = [("4CIF", 640, 480), ("CIF", 320, 240), ("QCIF", 160, 112), ("1.0MEGA", 1280, 720)]


def streams(schema):
    return ",".join("ch1-s%d" % (n + 1) for n in range(schema.const("CFG_MAX_PROG_CHNS")))


def special(schema, sec, n, key, i):
    """Coherent values for the keys whose meaning ties the file together."""
    res, w, h = RES[n % len(RES)]
    nmax = schema.const("CFG_MAX_NUMBERED")
    table = {
        ("MAIN", "NumViChnCfgs"): nmax, ("MAIN", "NumVeCfgs"): nmax,
        ("MAIN", "NumAiChnCfgs"): nmax, ("MAIN", "NumAeCfgs"): nmax,
        ("MAIN", "NumProgChns"): nmax, ("MAIN", "MaxProgChns"): nmax,
        ("MAIN", "Version"): "1.0.0", ("MAIN", "Vendor"): "zelvox", ("MAIN", "Model"): "ipcam",
        ("MAIN", "HardwareId"): "QM517", ("MAIN", "Vender"): "Orvex", ("MAIN", "Brand"): "Orvex", ("MAIN", "AnnounceUser"): "admin",
        ("MAIN", "AnnouncePwd"): "admin", ("MAIN", "HttpPort"): 8080, ("MAIN", "FtpPort"): 2121,
        ("MAIN", "NtpServerAddr"): "ntp1.example.net", ("MAIN", "NtpServerAddr2"): "ntp2.example.net",
        ("MAIN", "UseNtp"): "1", ("MAIN", "DeviceGuid"): "0123456789abcdef0123456789abcdef",
        ("USERS", "SuperUser"): "admin", ("USERS", "SuperPwd"): "admin",
        ("USERS", "NumUsers"): schema.const("CFG_MAX_USERS"),
        ("USERS", "UserName%d"): "user%d" % i, ("USERS", "UserPwd%d"): "pass%d" % i,
        ("USERS", "UserLevel%d"): 1 + i % 2,
        ("USERCTRL", "UserDevList%d"): streams(schema),
        ("UPDATE", "UpdateServer"): "update.example.net",
        ("UPDATE", "UpdateFile"): "/opt/app/bin/firmware.tar.gz",
        ("NETWORK", "MacAddr"): "00:00:5e:00:53:01", ("NETWORK", "IpAddr"): "192.0.2.10",
        ("NETWORK", "Netmask"): "255.255.255.0", ("NETWORK", "Gateway"): "192.0.2.1",
        ("NETWORK", "DnsServer"): "192.0.2.53", ("NETWORK", "DnsServer2"): "198.51.100.53",
        ("NETWORK", "DomainName"): "example.net", ("NETWORK", "HostName"): "zelcam",
        ("NETWORK", "Interface"): "eth0",
        ("SERVER", "ListenPort"): 8554, ("SERVER", "ListenIp"): "127.0.0.1",
        ("SERVER", "AuthType"): 1, ("SERVER", "UdpStartPort"): 50000, ("SERVER", "UdpEndPort"): 52000,
        ("SERVER", "CacheLimit"): 10, ("SERVER", "LiveTime"): 10, ("SERVER", "SessionBufSize"): 16384,
        ("SERVER", "ConnectLimit"): 100, ("SERVER", "HttpProxyTargetIp"): "127.0.0.1",
        ("SERVER", "HttpProxyTargetPort"): 8088, ("SERVER", "HttpProxyListenPort"): 8080,
        ("VI_CHN_CFG%d", "SensorType"): 1, ("VI_CHN_CFG%d", "ViDev"): n,
        ("VI_CHN_CFG%d", "ViChn"): 0, ("VI_CHN_CFG%d", "Width"): 1280,
        ("VI_CHN_CFG%d", "Height"): 720, ("VI_CHN_CFG%d", "Bounds"): "0,0,1280,720",
        ("VI_CHN_CFG%d", "NumCoverRgns"): schema.const("CFG_MAX_COVER_RGNS"),
        ("VI_CHN_CFG%d", "CoverRgn%d"): "%d,0,64,64,0,0,0" % (64 * i),
        ("VI_CHN_CFG%d", "SourceToken"): n, ("VI_CHN_CFG%d", "Name"): "Video%d" % (n + 1),
        ("AI_CHN_CFG%d", "AiDev"): n, ("AI_CHN_CFG%d", "AiChn"): 0,
        ("AI_CHN_CFG%d", "SourceToken"): n, ("AI_CHN_CFG%d", "Name"): "LineIn%d" % (n + 1),
        ("VE_CFG%d", "VideoEncFormat"): "H264" if n % 2 == 0 else "MJPEG",
        ("VE_CFG%d", "Resolution"): res, ("VE_CFG%d", "Width"): w, ("VE_CFG%d", "Height"): h,
        ("VE_CFG%d", "FPS"): 25, ("VE_CFG%d", "GOP"): 50, ("VE_CFG%d", "Name"): "VE%d" % n,
        ("AE_CFG%d", "AudioEncFormat"): "AMR" if n % 2 == 0 else "G711",
        ("AE_CFG%d", "Bitrate"): 12 if n % 2 == 0 else 64, ("AE_CFG%d", "Name"): "AE%d" % n,
        ("PROG_CHN%d", "ProgEnable"): 1, ("PROG_CHN%d", "ChnStreamIndex"): n,
        ("PROG_CHN%d", "ViChnCfg"): n, ("PROG_CHN%d", "VeCfg"): n,
        ("PROG_CHN%d", "AiChnCfg"): n, ("PROG_CHN%d", "AeCfg"): n,
        ("PROG_CHN%d", "TargetURL"): "rtsp://127.0.0.1:8554/ch1-s%d" % (n + 1),
        ("PROG_CHN%d", "NickName"): "prog%d" % n, ("PROG_CHN%d", "Resolution"): res,
        ("PROG_CHN%d", "Width"): w, ("PROG_CHN%d", "Height"): h,
        ("PROG_CHN%d", "SupportRes"): "QCIF,CIF,2CIF,4CIF,1.0MEGA,2.0MEGA,CUSTOM",
        ("PROG_CHN%d", "AiEnable"): 1, ("PROG_CHN%d", "EnableDataTrack"): 1,
        ("PROG_CHN%d", "EnableJpegSnap"): 1, ("PROG_CHN%d", "Fixed"): 1,
        ("PROG_CHN%d", "RecScheduleCount"): schema.const("CFG_MAX_REC_SCHEDULES"),
        ("PROG_CHN%d", "RecSchedule%d"): "127,%d,%d,1" % (i * 21600, i * 21600 + 21599),
        ("PROG_CHN%d", "MDEnable"): 1, ("PROG_CHN%d", "MDCount"): schema.const("CFG_MAX_MD_AREAS"),
        ("PROG_CHN%d", "MDArea%d"): "%d,%d,32,32" % (32 * i, 16 * i),
        ("PROG_CHN%d", "OSDCount"): schema.const("CFG_MAX_OSD_ITEMS"),
        ("PROG_CHN%d", "OSDItem%d"): "1,1,%d,0,0,Camera %d item %d" % (i, n + 1, i),
        ("PROG_CHN%d", "ViDev"): n, ("PROG_CHN%d", "ViChn"): 0, ("PROG_CHN%d", "AiDev"): n,
        ("PROG_CHN%d", "AiChn"): 0, ("PROG_CHN%d", "AudioEncFormat"): "AMR",
        ("ALARM", "AlarmEnable"): 1, ("ALARM", "MDActions"): 0x3, ("ALARM", "FaultActions"): 0x1,
        ("ALARM", "NumGPIns"): schema.const("CFG_MAX_GPINS"),
        ("ALARM", "NumGPOuts"): schema.const("CFG_MAX_GPOUTS"),
        ("ALARM", "GPIn%d"): "0,%d,1" % i, ("ALARM", "GPIn%d_Actions"): 0x10001,
        ("ALARM", "GPOut%d"): "1,%d,1" % i, ("ALARM", "HWResetIO"): "2,0",
        ("ALARM", "WorkSignalOut"): "2,1,0",
        ("SMTP", "SmtpServer"): "smtp.example.net", ("SMTP", "UserName"): "camera",
        ("SMTP", "Password"): "mailpass", ("SMTP", "Sender"): "camera@example.net",
        ("SMTP", "Receiver"): "operator@example.net",
        ("SEND2FTP", "FtpServer"): "ftp.example.net", ("SEND2FTP", "UserName"): "camera",
        ("SEND2FTP", "Password"): "ftppass", ("SEND2FTP", "RemotePath"): "/upload/",
        ("PPPOE", "PppUser"): "dialuser", ("PPPOE", "PppPwd"): "dialpass",
        ("PPPOE", "PppNum"): "*99#", ("PPPOE", "PppApn"): "internet",
        ("TUNLO", "TunloServerAddr"): "tunlo.example.net", ("TUNLO", "TunloServerPort"): 6323,
        ("PTZ", "Preset%d"): "preset%d" % i,
        ("PTZ", "PresetNum"): schema.const("CFG_MAX_PTZ_PRESETS"),
        ("PTZ", "Name"): "DOM", ("PTZ", "Baud"): 2400, ("PTZ", "Address"): 1, ("PTZ", "Adress"): 1,
        ("PTZ", "PTZTimeout"): 1000, ("PTZ", "PanTiltSpeedXY"): "0.500000,0.500000",
        ("PTZ", "PanTiltLimits"): "180.0,-180.0,45.0,-45.0", ("PTZ", "ZoomLimits"): "90,0",
        ("PTZ", "NodeToken"): "PTZNODE1",
        ("RMASSIST", "CLI_LocalPort"): 2323, ("RMASSIST", "CLI_WanPort"): 3323,
        ("WIFI", "DevName"): "wlan0", ("WIFI", "Ssid"): "orvex-lab", ("WIFI", "EncryType"): "AES",
        ("WIFI", "AuthMode"): "WPA2PSK", ("WIFI", "WpaKey"): "wpa-secret",
        ("WIFI", "WepKey%d"): "wepkey%d" % i, ("WIFI", "WepKeyID"): 1,
        ("ONVIF", "NeedAuth"): 1, ("ONVIF", "Discoverable"): 1,
        ("ONVIF", "DeviceUuid"): "5f0e6c1a-1b2c-4d3e-8f90-000000000001",
        ("PTZNODE1", "Name"): "PTZNODE1", ("PTZNODE1", "MaxPresets"): 64,
    }
    if sec == "RES_SPEC":
        return 25 if key.endswith(".fps") else 768
    return table.get((sec, key))


def value(schema, row, n, i, fill):
    v = special(schema, row["section"], n, row["key"], i)
    if v is None:
        v = schema.default(row)
    if v is None or v == "":
        if schema.is_int(row):
            v = row["min"] if row["flags"] & schema.const("CFG_F_RANGE") else 0
        else:
            v = (row["key"].replace("%d", str(i)) + "-val").lower()
    if fill and row["type"] == schema.const("CFG_T_TEXT"):
        v = str(v)
        v += "x" * (row["width"] - 1 - len(v))
    return v


def generate(schema, fill=False):
    lines = []
    for sec in schema.sections:
        for n in range(sec["count"]):
            name = sec["name"].replace("%d", str(n)) if "%d" in sec["name"] else sec["name"]
            lines.append("[%s]" % name)
            for row in schema.keys_of(sec["name"]):
                numbers = range(row["first"], row["last"] + 1) if "%d" in row["key"] else [None]
                for i in numbers:
                    key = row["key"].replace("%d", str(i)) if i is not None else row["key"]
                    lines.append("%s=%s" % (key, value(schema, row, n, i or 0, fill)))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fill", action="store_true")
    ap.add_argument("path", nargs="?")
    args = ap.parse_args()
    text = generate(cfgschema.Schema(), args.fill)
    if args.path:
        with open(args.path, "w", newline="\n") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
