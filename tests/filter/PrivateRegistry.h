// A registry file of a test's own: a fresh folder under the temporary folder,
// named by MPEGSPLIT_REGISTRY while the object lives (tests run in parallel, and
// the module loaded into the test reads the same variable).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class PrivateRegistry {
public:
    PrivateRegistry()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "mpegsplit-filter-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            m_folder = pattern;
        m_file = m_folder + "/registry.reg";
        if (const char* previous = std::getenv("MPEGSPLIT_REGISTRY")) {
            m_previous = previous;
            m_hadPrevious = true;
        }
        setenv("MPEGSPLIT_REGISTRY", m_file.c_str(), 1);
    }
    ~PrivateRegistry()
    {
        if (m_hadPrevious)
            setenv("MPEGSPLIT_REGISTRY", m_previous.c_str(), 1);
        else
            unsetenv("MPEGSPLIT_REGISTRY");
        std::error_code ignored;
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder, ignored);
    }
    PrivateRegistry(const PrivateRegistry&) = delete;
    PrivateRegistry& operator=(const PrivateRegistry&) = delete;

    bool IsReady() const { return !m_folder.empty(); }
    const std::string& File() const { return m_file; }

private:
    std::string m_folder;
    std::string m_file;
    std::string m_previous;
    bool m_hadPrevious = false;
};
