// The server of the davserver tests: a DAVServer whose connections answer GET with the
// request's path and query, and POST and PUT with the body they read, and a few paths
// that fail on purpose. Also small raw-socket helpers for talking to it. Used from the
// test thread (the connections run on the server's workers).
#pragma once

#include <string>
#include <utility>

#include "davserver/DAVClient.h"
#include "davserver/DAVServer.h"

// GET /throw/kd: a KDException (xInvalidSettingsData) before any answer;
// GET /throw/std: a std::runtime_error before any answer;
// GET /throw/late: the answer, then a KDException;
// GET /throw/notconfigured: the answer, then "xNotConfigured";
// GET /peer: "local=<0|1> port=<listen port> known=<0|1> uid=<n> gid=<n>\n", what the
// server recorded of the peer at accept (-1 when unknown);
// GET /status/<code>: that status with the body "status";
// GET anything else: 200 "path=<path>\nquery=<query or ->\n".
// POST, PUT: the body read with GetSocketData, echoed (200, PUT 201); a KDException of a
// body reader is answered 400 "<code> <message>". "Expect: 100-continue" is refused
// for paths starting with /refuse.
class EchoClient : public DAVClient {
 public:
  void OnGet() override;
  void OnPost() override;
  void OnPut() override;
  bool AllowContinue() override;
  bool LoopReadsBodies() const override { return true; }

 private:
  void Echo(int code);
};

class EchoServer : public DAVServer {
 public:
  DAVClient* NewClient() override { return new EchoClient(); }
};

// An EchoServer listening on a free port of 127.0.0.1 and started; stopped when it goes.
class RunningEchoServer {
 public:
  RunningEchoServer();
  ~RunningEchoServer();
  EchoServer& Server() { return server_; }
  int Port() const { return port_; }

 private:
  EchoServer server_;
  int port_ = 0;
};

// Raw client sockets (blocking, on 127.0.0.1).
int ConnectTo(int port);
// A connection to a Unix-domain socket.
int ConnectToPath(const std::string& path);
void SendAll(int fd, const std::string& bytes);
// Reads one response (headers and Content-Length bytes of body); "" when the connection
// closed first or nothing came within the time.
std::string ReadResponse(int fd, int timeoutMs = 5000);
// True when the peer closes the connection within the time, reading and dropping data.
bool ClosedWithin(int fd, int timeoutMs);
// True when something (bytes or the end) can be read within the time; reads nothing.
bool ReadableWithin(int fd, int timeoutMs);
// The response with each Date header's value replaced by "{date}" (the value must be an
// RFC 1123 date, else it stays).
std::string WithoutDate(const std::string& response);
// A whole text response as this server writes it, with "{date}" for the date.
std::string TextAnswer(int code, const std::string& reason, const std::string& body, bool textPlain = true);
// Runs a shell command: its standard output and error, and its exit status (-1 when it
// did not exit normally).
std::pair<std::string, int> RunCommand(const std::string& command);
