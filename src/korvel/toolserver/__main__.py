from korvel.toolserver import main
main()
