// A small receiving RTSP server for the pusher unit tests that run a live
// push session in the process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A receiving server for push connections, one at a time: answers every
// request with 200 and keeps the interleaved frames of channel 4 (the data
// track). With nCloseAfter, it closes each connection once that many media
// frames came.
class Receiver {
public:
    explicit Receiver(int nCloseAfter = 0) : m_nCloseAfter(nCloseAfter)
    {
        // The address keeps port 0, so the system picks a free port and getsockname reads it back
        // for Port(). The thread starts last, once the socket it polls is listening.
        m_nListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nListen, (sockaddr *)&a, sizeof a);
        listen(m_nListen, 4);
        socklen_t n = sizeof a;
        getsockname(m_nListen, (sockaddr *)&a, &n);
        m_nPort = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~Receiver()
    {
        // An idle Serve looks at the flag about every 50 ms. The listening socket is closed only
        // after the join, because the thread polls it until then.
        m_bStop = true;
        m_thread.join();
        close(m_nListen);
    }
    int Port() const { return m_nPort; }
    std::vector<std::string> DataFrames()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_data;
    }
    int MediaFrames() const { return m_nMedia; }
    int Connections() const { return m_nConns; }

private:
    void Serve()
    {
        int nConn = -1;
        std::string strBuf;
        while (!m_bStop) {
            // Polls the open connection if there is one, else the listening socket; a second
            // client therefore waits in the backlog until the first is closed.
            pollfd p{nConn >= 0 ? nConn : m_nListen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            if (nConn < 0) {
                nConn = accept(m_nListen, nullptr, nullptr);
                if (nConn >= 0) {
                    m_nConns++;
                    m_nConnMedia = 0;
                }
                continue;
            }
            char buf[65536];
            ssize_t n = recv(nConn, buf, sizeof buf, 0);
            // Zero is the peer's close and a negative value an error; either way the half-received
            // bytes go, so the next connection starts at a message boundary.
            if (n <= 0) {
                close(nConn);
                nConn = -1;
                strBuf.clear();
                continue;
            }
            strBuf.append(buf, (size_t)n);
            // One read may bring several messages or a part of one: Take removes one whole message
            // per call and returns false when the rest must wait for more bytes.
            while (Take(nConn, strBuf)) {
            }
            // Tested only after the buffer is drained, so a connection may count more than
            // m_nCloseAfter frames before it is closed.
            if (m_nCloseAfter > 0 && m_nConnMedia >= m_nCloseAfter) {
                close(nConn);
                nConn = -1;
                strBuf.clear();
            }
        }
        if (nConn >= 0)
            close(nConn);
    }
    bool Take(int nConn, std::string &s)
    {
        if (s.empty())
            return false;
        if (s[0] == '$') {
            if (s.size() < 4)
                return false;
            // The length is big-endian and excludes the four header bytes: 0x01 0x2C is 300, so
            // the frame is taken once 304 bytes are there.
            size_t nLen = (size_t)((unsigned char)s[2] << 8 | (unsigned char)s[3]);
            if (s.size() < 4 + nLen)
                return false;
            if (s[1] == 4) {
                std::lock_guard<std::mutex> lk(m_mtx);
                m_data.push_back(s.substr(4, nLen));
            } else {
                m_nMedia++;
                m_nConnMedia++;
            }
            s.erase(0, 4 + nLen);
            return true;
        }
        size_t nEnd = s.find("\r\n\r\n");
        if (nEnd == std::string::npos)
            return false;
        std::string strHead = s.substr(0, nEnd);
        size_t nBody = 0, nAt = strHead.find("Content-length: ");
        if (nAt != std::string::npos)
            nBody = (size_t)atoi(strHead.c_str() + nAt + 16);
        if (s.size() < nEnd + 4 + nBody)
            return false;
        s.erase(0, nEnd + 4 + nBody);
        // A response from the pusher is consumed, body included, but gets no answer; only requests
        // do.
        if (strHead.compare(0, 5, "RTSP/") == 0)
            return true;
        int nCSeq = 0;
        nAt = strHead.find("CSeq: ");
        if (nAt != std::string::npos)
            nCSeq = atoi(strHead.c_str() + nAt + 6);
        std::string strAnswer = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(nCSeq) + "\r\n";
        if (strHead.compare(0, 6, "SETUP ") == 0 || strHead.compare(0, 5, "PLAY ") == 0)
            strAnswer += "Session: 4455\r\n";
        strAnswer += "\r\n";
        send(nConn, strAnswer.data(), strAnswer.size(), MSG_NOSIGNAL);
        return true;
    }

    int m_nCloseAfter = 0;
    // Used by the Serve thread alone and reset at each accept, so it needs no lock; m_nMedia and
    // m_nConns run on over all connections and are atomic for the test's reads.
    int m_nConnMedia = 0;
    std::atomic<int> m_nConns{0};
    int m_nListen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nMedia{0};
    std::mutex m_mtx;
    std::vector<std::string> m_data;
    std::thread m_thread;
};

