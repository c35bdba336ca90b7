// sdpcheck reads one session description on standard input and parses it
// with pion/sdp, an RFC 4566 parser that refuses what the RFC does not allow
// (a missing "t=" line, media names outside audio, video, text, application
// and message, lines out of order). It prints JSON: the media with their
// formats and rtpmap attributes, or the parser's error (exit status 1).
package main

import (
	"encoding/json"
	"io"
	"os"

	"github.com/pion/sdp/v3"
)

type media struct {
	Media   string   `json:"media"`
	Formats []string `json:"formats"`
	Rtpmap  []string `json:"rtpmap"`
	Control string   `json:"control"`
}

type result struct {
	Ok    bool    `json:"ok"`
	Error string  `json:"error,omitempty"`
	Media []media `json:"media"`
}

func main() {
	text, err := io.ReadAll(os.Stdin)
	out := result{Media: []media{}}
	var desc sdp.SessionDescription
	if err == nil {
		err = desc.Unmarshal(text)
	}
	if err != nil {
		out.Error = err.Error()
	} else {
		out.Ok = true
		for _, m := range desc.MediaDescriptions {
			e := media{Media: m.MediaName.Media, Formats: m.MediaName.Formats, Rtpmap: []string{}}
			for _, a := range m.Attributes {
				switch a.Key {
				case "rtpmap":
					e.Rtpmap = append(e.Rtpmap, a.Value)
				case "control":
					e.Control = a.Value
				}
			}
			out.Media = append(out.Media, e)
		}
	}
	json.NewEncoder(os.Stdout).Encode(out)
	if !out.Ok {
		os.Exit(1)
	}
}
