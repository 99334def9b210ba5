/*
 * Keeps one installed Prompts pointer; current falls back to a static default whose errorMessage
 * shows a parentless modal QErrorMessage.
 */
#include "app/prompts.h"

#include <QErrorMessage>

namespace {
Prompts *installed = nullptr;
}

Prompts::~Prompts() = default;

void Prompts::errorMessage(const QString &text)
{
    QErrorMessage box;
    box.showMessage(text);
    box.exec();
}

Prompts &Prompts::current()
{
    static Prompts plain;
    return installed ? *installed : plain;
}

void Prompts::install(Prompts *prompts)
{
    installed = prompts;
}
