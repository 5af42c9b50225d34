/*
 * Hands the parent to QObject, which deletes the server with it.
 */
#include "abstractserver.h"

namespace QMdnsEngine {

AbstractServer::AbstractServer(QObject* parent) : QObject(parent) {}

} // namespace QMdnsEngine
