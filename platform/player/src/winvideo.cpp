// Windows presentation (see winvideo.h).
#include "winvideo.h"

#ifdef _WIN32
#include <windows.h>

#include <mutex>
#include <vector>

// Keeps a copy of the last picture and paints it into a child window. WinVideoShow converts the
// picture under the lock and invalidates the window; the WM_PAINT that follows runs Paint on the
// window's own thread, which scales the stored pixels. The other calls change the zoom, the place
// or the stored picture in the same way: state under the lock, then a request to the window once
// the lock is released. When the window is destroyed its handle becomes null, and later calls just
// update the stored state or return.
struct WinVideo {
    std::mutex lock;
    HWND hWnd = nullptr;
    int nZoom = 0;
    int nWidth = 0, nHeight = 0;
    std::vector<uint8_t> bgr; // rows padded to 4 bytes, top row first
};

namespace {

const wchar_t *VIDEO_CLASS = L"VistrelVideo";

void Paint(WinVideo *v, HWND hWnd)
{
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hWnd, &ps);
    RECT rc;
    GetClientRect(hWnd, &rc);
    // The whole area is blacked first, since WM_ERASEBKGND paints nothing; this gives the bars
    // beside a picture that keeps its ratio, and the empty window when there is none.
    FillRect(hdc, &rc, (HBRUSH)GetStockObject(BLACK_BRUSH));
    {
        // Held through the drawing, so the pixels and their size cannot change under
        // StretchDIBits.
        std::lock_guard<std::mutex> g(v->lock);
        if (v->nWidth > 0 && v->nHeight > 0 && !v->bgr.empty()) {
            int w = rc.right, h = rc.bottom, x = 0, y = 0;
            if (v->nZoom != 0 && w > 0 && h > 0) {
                // Keep the aspect ratio: the largest picture that fits, centred.
                if ((long long)w * v->nHeight > (long long)h * v->nWidth) {
                    // The window is too wide: 704x576 in 800x600 becomes 600 * 704 / 576 = 733
                    // wide, with x = 33.
                    int nw = (int)((long long)h * v->nWidth / v->nHeight);
                    x = (w - nw) / 2;
                    w = nw;
                } else {
                    // The window is too tall or fits exactly: 704x576 in 600x600 becomes 600 * 576
                    // / 704 = 490 high, with y = 55.
                    int nh = (int)((long long)w * v->nHeight / v->nWidth);
                    y = (h - nh) / 2;
                    h = nh;
                }
            }
            BITMAPINFO bi = {};
            bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
            bi.bmiHeader.biWidth = v->nWidth;
            bi.bmiHeader.biHeight = -v->nHeight; // top row first
            bi.bmiHeader.biPlanes = 1;
            bi.bmiHeader.biBitCount = 24;
            bi.bmiHeader.biCompression = BI_RGB;
            SetStretchBltMode(hdc, HALFTONE);
            StretchDIBits(hdc, x, y, w, h, 0, 0, v->nWidth, v->nHeight, v->bgr.data(), &bi, DIB_RGB_COLORS,
                          SRCCOPY);
        }
    }
    EndPaint(hWnd, &ps);
}

LRESULT CALLBACK VideoProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    WinVideo *v = (WinVideo *)GetWindowLongPtrW(hWnd, GWLP_USERDATA);
    switch (uMsg) {
    case WM_NCCREATE:
        // The pointer given to CreateWindowExW is stored here; messages that come before this one
        // find null and get the default handling.
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, (LONG_PTR)((CREATESTRUCTW *)lParam)->lpCreateParams);
        break;
    case WM_ERASEBKGND:
        // Says the background is done, which avoids a flash of black between two pictures.
        return 1;
    case WM_PAINT:
        if (v) {
            Paint(v, hWnd);
            return 0;
        }
        break;
    case WM_NCDESTROY:
        if (v) {
            std::lock_guard<std::mutex> g(v->lock);
            v->hWnd = nullptr; // the parent went away: no more paints
        }
        break;
    }
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

} // namespace

WinVideo *WinVideoCreate(uintptr_t hParent)
{
    if (!hParent || !IsWindow((HWND)hParent))
        return nullptr;
    static bool s_bRegistered = false;
    HINSTANCE hInst = GetModuleHandleW(nullptr);
    if (!s_bRegistered) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = VideoProc;
        wc.hInstance = hInst;
        wc.hCursor = LoadCursorW(nullptr, (LPCWSTR)IDC_ARROW);
        wc.lpszClassName = VIDEO_CLASS;
        // A class that exists already counts as registered; after any other failure the next call
        // tries again.
        s_bRegistered = RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }
    WinVideo *v = new WinVideo;
    RECT rc;
    GetClientRect((HWND)hParent, &rc);
    // The last argument hands v to WM_NCCREATE, so messages sent during the creation can already
    // reach it.
    v->hWnd = CreateWindowExW(0, VIDEO_CLASS, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, rc.right, rc.bottom,
                              (HWND)hParent, nullptr, hInst, v);
    if (!v->hWnd) {
        delete v;
        return nullptr;
    }
    return v;
}

void WinVideoShow(WinVideo *v, const VideoPicture &pic)
{
    // A picture with fewer bytes than width * height * 3 is ignored, as the copy below would read
    // past its end.
    if (!v || pic.nWidth <= 0 || pic.nHeight <= 0 || pic.rgb.size() < (size_t)pic.nWidth * pic.nHeight * 3)
        return;
    HWND hWnd;
    {
        std::lock_guard<std::mutex> g(v->lock);
        // Rounds a row up to a multiple of 4, as GDI expects of a DIB: a width of 5 needs 15 bytes
        // and gets 16.
        size_t nStride = ((size_t)pic.nWidth * 3 + 3) & ~(size_t)3;
        v->bgr.resize(nStride * (size_t)pic.nHeight);
        for (int y = 0; y < pic.nHeight; y++) {
            const uint8_t *s = &pic.rgb[(size_t)y * pic.nWidth * 3];
            uint8_t *d = &v->bgr[(size_t)y * nStride];
            for (int x = 0; x < pic.nWidth; x++, s += 3, d += 3) {
                // The source is RGB, a 24-bit DIB is BGR, so the first and third bytes change
                // places.
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
            }
        }
        // Set under the same lock as the pixels, so Paint does not combine a new size with old
        // data.
        v->nWidth = pic.nWidth;
        v->nHeight = pic.nHeight;
        hWnd = v->hWnd;
    }
    if (hWnd)
        InvalidateRect(hWnd, nullptr, FALSE); // safe from any thread
}

void WinVideoSetZoom(WinVideo *v, int nMode)
{
    if (!v)
        return;
    HWND hWnd;
    {
        std::lock_guard<std::mutex> g(v->lock);
        v->nZoom = nMode;
        hWnd = v->hWnd;
    }
    if (hWnd)
        InvalidateRect(hWnd, nullptr, FALSE);
}

void WinVideoPlace(WinVideo *v, int nLeft, int nTop, int nWidth, int nHeight)
{
    if (!v)
        return;
    HWND hWnd;
    {
        std::lock_guard<std::mutex> g(v->lock);
        hWnd = v->hWnd;
    }
    if (!hWnd)
        return;
    // If either size is zero or negative, both are taken from the parent; the position given is
    // still used.
    if (nWidth <= 0 || nHeight <= 0) {
        RECT rc;
        GetClientRect(GetParent(hWnd), &rc);
        nWidth = rc.right;
        nHeight = rc.bottom;
    }
    // No wait for the window's thread: it may be the one waiting for us.
    SetWindowPos(hWnd, nullptr, nLeft, nTop, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
}

void WinVideoClear(WinVideo *v)
{
    if (!v)
        return;
    HWND hWnd;
    {
        std::lock_guard<std::mutex> g(v->lock);
        // A zero size makes Paint stop after the black fill.
        v->nWidth = v->nHeight = 0;
        v->bgr.clear();
        hWnd = v->hWnd;
    }
    if (hWnd)
        InvalidateRect(hWnd, nullptr, FALSE);
}

#else

WinVideo *WinVideoCreate(uintptr_t) { return nullptr; }
void WinVideoShow(WinVideo *, const VideoPicture &) {}
void WinVideoSetZoom(WinVideo *, int) {}
void WinVideoPlace(WinVideo *, int, int, int, int) {}
void WinVideoClear(WinVideo *) {}

#endif
