// The limits on what a client of the web server may send, kept before Qt's parser sees a byte:
// Qt HTTP Server 6.4 buffers a whole request, body included, with no bound of its own. A listening
// socket whose connections count each request's header bytes and its Content-Length as they
// arrive, and answer one that goes over with 431 or 413 and close.
#pragma once

#include <QTcpServer>

namespace WebLimits {
// A request's body: an upload is at most a whole image of 800,000 bytes.
constexpr qint64 kMaxBodyBytes = 1024 * 1024;
// A request's line and headers, up to the blank line that ends them.
constexpr qint64 kMaxHeaderBytes = 16 * 1024;
} // namespace WebLimits

class LimitedTcpServer : public QTcpServer
{
    Q_OBJECT

public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr descriptor) override;
};
