// The daemon's HTTP client: one HTTP/1.1 GET over a TCP connection of its
// own, to fetch configuration and firmware files at start-up, before the main
// loop runs. Its select loop shows the bytes received on the display, gives
// up after 20 seconds without any event on the connection (measured on the
// daemon's clock) or once the server falls behind the pace of
// download_pace.h, and ends when the user presses CANCEL. The response comes
// back raw (status line, headers, body); GetConfigFile checks the status and
// cuts the body out with the two helpers below.
//
// The request's Host line, path and Referer are built from settings and from
// the file's address: a value that would carry CR, LF or NUL into the request
// is refused (the fetch, for the address; the Referer line, for settings).
#ifndef LID_CORE_HTTP_FETCH_H
#define LID_CORE_HTTP_FETCH_H

#include "foundation/str.h"

// Fetches url (http://host[:port]/path; an empty path asks for
// "drux710.htm") from server (host, or host ":" port; port 80 when missing or
// 0), or from the proxy of the setting http_proxy when that is set; the
// request line carries the path either way, and the Host line the url's host.
// Hosts are dotted addresses. A body that announces or brings more than
// `limit` bytes ends the fetch with the empty text; without a bound (0 or
// less) nothing is fetched. The response as received, or the empty text when
// nothing could be fetched and on CANCEL (download_canceled is then set).
// `reserve` has no effect.
str GetHTMLFile(str url, const str& server, int reserve, int limit);

// The offset of the body: after the first CR LF CR LF, or else after the
// first two CRs or two LFs in a row; -1 when there is no end of the header.
int HTMLDoubleReturn(const str& text);

// The length of the complete message once the header is complete, holds a
// Content-Length, and at least that many body bytes have arrived; else 0.
int HTMLPacketLength(const str& text);

// The value of the header Content-Length in the header part of a response:
// true with the value, false when there is none or it is no number that fits.
bool HTMLContentLength(const str& text, int& length);

#endif
