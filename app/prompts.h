#pragma once
// Modal prompts of the application go through this seam, so tests can record
// what the user would see instead of blocking in a modal loop.
#include <QString>

class Prompts
{
public:
    virtual ~Prompts();

    // Modal error message box without a parent (a QErrorMessage).
    virtual void errorMessage(const QString &text);

    // The prompts in use; the plain Qt ones unless a test installed others.
    static Prompts &current();
    // Installs replacement prompts (not owned); nullptr restores the default.
    static void install(Prompts *prompts);
};
