#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The PostgreSQL client's own files and variables, read as libpq reads them:
// the password file (~/.pgpass), the connection service file
// (~/.pg_service.conf and the system one) and the PG* variables. Pure: the
// caller reads the files and hands over their texts.
namespace shell::pgclient {

// One line of a password file. A field of "*" matches anything.
struct PasswordEntry {
  std::string host, port, database, user, password;
};

// The password file's entries in file order: blank lines and lines starting
// with '#' skipped, "\:" and "\\" (a backslash before any character) taken as
// that character, a line with fewer than five fields ignored as libpq does.
std::vector<PasswordEntry> parsePasswordFile(std::string_view text);

// libpq ignores a password file that is not a regular file or that its group
// or others may read, write or run (any of the 077 bits).
bool passwordFileModeAccepted(mode_t mode);

// The first entry's password for a connection, as libpq looks it up: host,
// port, database and user each equal or matched by "*"; a socket folder as
// host is looked up as localhost.
std::optional<std::string> passwordFor(const std::vector<PasswordEntry>& entries, std::string_view host,
                                       std::string_view port, std::string_view database, std::string_view user);

// One [section] of a service file: its name and its keyword=value lines.
struct Service {
  std::string name;
  std::map<std::string, std::string> settings;
};

// A service file's sections in file order. As libpq reads it: leading and
// trailing blanks dropped, lines starting with '#' and blank lines skipped,
// the value is everything after the first '=' (no quotes, no escapes). A line
// outside any section or without '=' is listed in `problems` with its number,
// and its section is left out (libpq refuses to use it).
struct ServiceFile {
  std::vector<Service> services;
  std::vector<std::string> problems;
};
ServiceFile parseServiceFile(std::string_view text);

// A connection found on the machine, as the page offers it for import.
struct FoundConnection {
  std::string source;   // "service", "environment" or "pgpass"
  std::string service;  // the service's name, for a service
  std::string host, port, database, user;
  std::optional<std::string> password;
  std::string sslMode, sslRootCert, sslCert, sslKey;  // empty when not set
};

// What the machine holds, already read.
struct ClientFiles {
  // The user's service file first, then the system's: a name in both is the user's.
  std::vector<ServiceFile> serviceFiles;
  // Empty when there is no password file or libpq would ignore it.
  std::vector<PasswordEntry> passwords;
  // The app's environment (name to value).
  std::map<std::string, std::string> environment;
};

// The services, each once by name (the user's file first); then the one of the
// PG* variables (when PGHOST, PGPORT, PGUSER or PGDATABASE is set) and each
// password-file entry that names all four without "*", unless one before
// reaches the same host, port, database and user. Host,
// port, user and database left open take libpq's defaults (localhost, 5432,
// the login name of USER/LOGNAME, the user's name); a connection without its
// own password takes the password file's.
std::vector<FoundConnection> foundConnections(const ClientFiles& files);

}  // namespace shell::pgclient
