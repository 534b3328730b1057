// net/server_address.h: the server settings, "[scheme://]host[:port[:copysize]]".
//
// The scheme says how the connection is secured: smtp (plain, also when none is written),
// smtp+starttls (STARTTLS required, port 587), smtps (TLS from the first byte, port 465); for the
// POP server pop3, pop3+stls (STLS required) and pop3s (port 995). Schemes are matched without
// regard to case. An IPv6 address is written in brackets ("[::1]:2525"). Numbers that are not
// above 0 leave the port and the copy size as they were.
#pragma once

#include <string>

enum class ServerProtocol { Smtp, Pop3 };
enum class ServerSecurity { Plain, StartTls, Tls };

struct CServerAddress {
    ServerSecurity security = ServerSecurity::Plain;
    bool knownScheme = true;   // false: a scheme this protocol does not have
    std::string host;
    int port = 0;              // 0: none written
    int copySize = 0;          // 0: none written
};

CServerAddress ParseServerAddress(const std::string& setting, ServerProtocol protocol);
// The scheme's port when the setting names none; `plainPort` for a plain connection.
int DefaultPort(ServerProtocol protocol, ServerSecurity security, int plainPort);
// "smtp+starttls", "pop3s", ...
std::string SchemeName(ServerProtocol protocol, ServerSecurity security);
// The setting without its scheme, and the security the scheme asks for (Plain for an unknown one,
// which stays in the text).
std::string SplitScheme(const std::string& setting, ServerProtocol protocol, ServerSecurity& security);
// Whether `host` names this machine by its loopback: "localhost", 127.0.0.0/8 or ::1. Only the
// text is judged; no name is looked up.
bool IsLoopbackHost(const std::string& host);
// Whether a password authenticating at the SMTP server `setting` travels unencrypted across a
// network: the setting asks for no TLS and names a host other than loopback.
bool PasswordInClear(const std::string& setting);
