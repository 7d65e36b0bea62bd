// What a request's lines say. The listener cuts the lines from the bytes
// that arrive and bounds them; these read their meaning.
#pragma once

#include <string>

#include "services/http_connection.h"

// Splits a request line into the method, URI and protocol of Request; ""
// when it is a request, else the line for the log that tells why not.
std::string ParseRequestLine(const std::string& Line, THttpRequest& Request);

// Notes in C what a header line says of the request's body (its
// CONTENT-LENGTH) and of the encodings the client takes (deflate).
void ParseHeaderLine(const std::string& Line, THttpConnection& C);
