#pragma once

#include <QString>

// Removes the query from every URL in the text. Error texts and log lines
// must never carry one: it holds the stream key of a launch and the salt,
// challenges and secrets of pairing.
QString stripQueries(QString text);
